#include "models/package.h"

#include "models/record_fields.h"

namespace models {

namespace {

using fields::Field;
using fields::kOmitEmpty;

constexpr std::tuple kPackageFields{
    Field{"name", &Package::name},
    Field{"version", &Package::version},
    Field{"package_id", &Package::package_id, kOmitEmpty},
    Field{"manager", &Package::manager, kOmitEmpty},
    Field{"on_hold", &Package::on_hold, kOmitEmpty},
    Field{"status", &Package::status, kOmitEmpty},
    Field{"section", &Package::section, kOmitEmpty},
    Field{"publisher", &Package::publisher, kOmitEmpty},
    Field{"install_date", &Package::install_date, kOmitEmpty},
};

constexpr std::tuple kUpdateFields{
    Field{"name", &Update::name},
    Field{"current_version", &Update::current_version},
    Field{"update_version", &Update::update_version},
    Field{"type", &Update::type},
    Field{"section", &Update::section},
    Field{"priority", &Update::priority},
    Field{"manager", &Update::manager},
    Field{"detection_method", &Update::detection_method},
    Field{"package_id", &Update::package_id},
    Field{"reference_id", &Update::reference_id, kOmitEmpty},
    Field{"on_hold", &Update::on_hold, kOmitEmpty},
    Field{"reboot_required", &Update::reboot_required, kOmitEmpty},
};

// A missing or null key leaves the member as it is; a value of the wrong
// type throws nlohmann's type error.
void ReadKey(const base::Json& j, const char* key, auto& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

void RequireObject(const base::Json& j, const char* what) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string(what) + " is not a JSON object", &j);
  }
}

}  // namespace

void from_json(const base::Json& j, Package& p) {
  RequireObject(j, "package");
  fields::ReadFields(j, p, kPackageFields, [](const auto& in, const char* key, auto& out) { ReadKey(in, key, out); });
}

void from_json(const base::Json& j, Update& u) {
  RequireObject(j, "update");
  fields::ReadFields(j, u, kUpdateFields, [](const auto& in, const char* key, auto& out) { ReadKey(in, key, out); });
}

void to_json(base::OrderedJson& j, const Package& p) { fields::WriteFields(j, p, kPackageFields); }
void to_json(base::Json& j, const Package& p) { fields::WriteFields(j, p, kPackageFields); }
void to_json(base::OrderedJson& j, const Update& u) { fields::WriteFields(j, u, kUpdateFields); }
void to_json(base::Json& j, const Update& u) { fields::WriteFields(j, u, kUpdateFields); }

}  // namespace models
