#pragma once
// The field list of the cleanable-item row, for the .cpp files of records
// that hold it. Include only from .cpp files that also include
// models/codec_json.h.

#include "models/codec.h"
#include "models/inventory_cleanables.h"

namespace models {

constexpr auto CodecFields(codec::Tag<CleanableItem>) {
  using codec::Field;
  return codec::Record("CleanableItem", "cleanable item",
                       Field{"category", &CleanableItem::category},
                       Field{"path", &CleanableItem::path},
                       Field{"description", &CleanableItem::description},
                       Field{"size_bytes", &CleanableItem::size_bytes});
}

}  // namespace models
