#include "models/package.h"

namespace models {

namespace {

template <class T>
void ReadKey(const base::Json& j, const char* key, T& out) {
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

template <class J>
void EncodePackage(J& j, const Package& p) {
  j = J::object();
  j["name"] = p.name;
  j["version"] = p.version;
  base::SetOmitEmpty(j, "package_id", p.package_id);
  base::SetOmitEmpty(j, "manager", p.manager);
  base::SetOmitEmpty(j, "on_hold", p.on_hold);
  base::SetOmitEmpty(j, "status", p.status);
  base::SetOmitEmpty(j, "section", p.section);
  base::SetOmitEmpty(j, "publisher", p.publisher);
  base::SetOmitEmpty(j, "install_date", p.install_date);
}


void from_json(const base::Json& j, Package& p) {
  RequireObject(j, "package");
  ReadKey(j, "name", p.name);
  ReadKey(j, "version", p.version);
  ReadKey(j, "package_id", p.package_id);
  ReadKey(j, "manager", p.manager);
  ReadKey(j, "on_hold", p.on_hold);
  ReadKey(j, "status", p.status);
  ReadKey(j, "section", p.section);
  ReadKey(j, "publisher", p.publisher);
  ReadKey(j, "install_date", p.install_date);
}

template <class J>
void EncodeUpdate(J& j, const Update& u) {
  j = J::object();
  j["name"] = u.name;
  j["current_version"] = u.current_version;
  j["update_version"] = u.update_version;
  j["type"] = u.type;
  j["section"] = u.section;
  j["priority"] = u.priority;
  j["manager"] = u.manager;
  j["detection_method"] = u.detection_method;
  j["package_id"] = u.package_id;
  base::SetOmitEmpty(j, "reference_id", u.reference_id);
  base::SetOmitEmpty(j, "on_hold", u.on_hold);
  base::SetOmitEmpty(j, "reboot_required", u.reboot_required);
}


void from_json(const base::Json& j, Update& u) {
  RequireObject(j, "update");
  ReadKey(j, "name", u.name);
  ReadKey(j, "current_version", u.current_version);
  ReadKey(j, "update_version", u.update_version);
  ReadKey(j, "type", u.type);
  ReadKey(j, "section", u.section);
  ReadKey(j, "priority", u.priority);
  ReadKey(j, "manager", u.manager);
  ReadKey(j, "detection_method", u.detection_method);
  ReadKey(j, "package_id", u.package_id);
  ReadKey(j, "reference_id", u.reference_id);
  ReadKey(j, "on_hold", u.on_hold);
  ReadKey(j, "reboot_required", u.reboot_required);
}

void to_json(base::OrderedJson& j, const Package& p) { EncodePackage(j, p); }
void to_json(base::Json& j, const Package& p) { EncodePackage(j, p); }
void to_json(base::OrderedJson& j, const Update& u) { EncodeUpdate(j, u); }
void to_json(base::Json& j, const Update& u) { EncodeUpdate(j, u); }

}  // namespace models
