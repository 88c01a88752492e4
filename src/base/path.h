#pragma once
// Slash-separated path helpers with Go's semantics.

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// Shortest equivalent path: repeated slashes collapsed, "." dropped, ".."
// resolved against its predecessor (kept at the start of a relative path,
// dropped at the root). The empty path becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with '/' and cleans the result ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elems);
// Last element ("." for empty, "/" for the root); trailing slashes ignored.
std::string Base(std::string_view path);
// Everything but the last element, cleaned.
std::string Dir(std::string_view path);

}  // namespace base
