#pragma once
// Field lists of the records in models/inventory_users.h, shared by the .cpp
// files of the records that nest them. Include only from .cpp files.

#include "models/codec.h"
#include "models/inventory_users.h"

namespace models {

constexpr auto CodecFields(codec::Tag<SystemUser>) {
  using codec::Field;
  return codec::Record("SystemUser", "user",
                       Field{"username", &SystemUser::username},
                       Field{"path", &SystemUser::path},
                       Field{"bin", &SystemUser::shell},
                       Field{"size", &SystemUser::size},
                       Field{"files_count", &SystemUser::files_count});
}

constexpr auto CodecFields(codec::Tag<Service>) {
  using codec::Field;
  return codec::Record("Service", "service",
                       Field{"name", &Service::name},
                       Field{"state", &Service::state},
                       Field{"enabled", &Service::enabled});
}

}  // namespace models
