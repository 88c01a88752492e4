#pragma once
// Small text helpers shared by the packages.

#include <string>
#include <string_view>

namespace base {

// `s` without ASCII white space (space, \t, \n, \r, \v, \f) at either end.
constexpr std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// `s` with ASCII upper-case letters lowered; other bytes stay as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
