/*
 * Parses the text once and prints each row back as its own compact JSON string, which Decode then
 * parses again into a typed value.
 */
#include "platform/rows.h"

#include "base/json.h"

namespace platform::rows {

base::Result<std::vector<std::string>> Split(std::string_view text) {
  auto doc = base::ParseOrderedJson(text);
  if (!doc) return base::Fail(doc.error());
  std::vector<std::string> out;
  if (!doc->is_array()) {
    out.push_back(base::DumpJson(*doc));
    return out;
  }
  for (const auto& el : *doc) {
    if (el.is_null()) continue;
    out.push_back(base::DumpJson(el));
  }
  return out;
}

}  // namespace platform::rows
