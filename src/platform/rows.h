#pragma once
// Rows that scripts print as JSON: an array of objects, or one object when
// there is a single row (ConvertTo-Json unwraps a one-element array).
//
// Internal to the platform package: no other package includes it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/codec.h"

namespace platform::rows {

// The compact JSON text of each row: the elements of an array (null
// elements left out), or the document itself when it is not an array.
// Fails when the text is not JSON (the error never quotes it).
base::Result<std::vector<std::string>> Split(std::string_view text);

// Each row decoded as a T, matching keys without regard to letter case.
// Fails on the first row that does not decode.
template <class T>
base::Result<std::vector<T>> Decode(std::string_view text) {
  auto parts = Split(text);
  if (!parts) return base::Fail(parts.error());
  std::vector<T> out;
  out.reserve(parts->size());
  for (const auto& p : *parts) {
    auto row = models::Decode<T>(p, {.ignore_key_case = true});
    if (!row) return base::Fail(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace platform::rows
