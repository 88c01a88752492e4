#pragma once
// Field lists of the records in models/package.h, shared by the .cpp files of
// the records that nest them. Include only from .cpp files.

#include "models/codec.h"
#include "models/package.h"

namespace models {

constexpr auto CodecFields(codec::Tag<Package>) {
  using codec::Field;
  using codec::kOmitEmpty;
  return codec::Record("Package", "package",
                       Field{"name", &Package::name},
                       Field{"version", &Package::version},
                       Field{"package_id", &Package::package_id, kOmitEmpty},
                       Field{"manager", &Package::manager, kOmitEmpty},
                       Field{"on_hold", &Package::on_hold, kOmitEmpty},
                       Field{"status", &Package::status, kOmitEmpty},
                       Field{"section", &Package::section, kOmitEmpty},
                       Field{"publisher", &Package::publisher, kOmitEmpty},
                       Field{"install_date", &Package::install_date, kOmitEmpty});
}

constexpr auto CodecFields(codec::Tag<Update>) {
  using codec::Field;
  using codec::kOmitEmpty;
  return codec::Record("Update", "update",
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
                       Field{"reboot_required", &Update::reboot_required, kOmitEmpty});
}

}  // namespace models
