#include "ipc/compact_json.h"

#include <cstddef>

#include "base/json.h"

namespace ipc {

namespace {

// Nesting the scan follows (the library's own bound is far deeper; a deeper
// text takes the slow path, which applies that bound).
constexpr int kMaxScanDepth = 32;
// Keys of one object compared against each other for repeats; an object
// with more takes the slow path, so a hostile text cannot make the
// comparisons quadratic in its length.
constexpr std::size_t kMaxScanKeys = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Scans one value at the current position; false when unsure.
  bool Value(int depth, std::vector<CompactMember>* members = nullptr) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{': return Object(depth + 1, members);
      case '[': return members == nullptr && Array(depth + 1);
      case '"': return members == nullptr && String(nullptr);
      case 't': return members == nullptr && Literal("true");
      case 'f': return members == nullptr && Literal("false");
      case 'n': return members == nullptr && Literal("null");
      default: return members == nullptr && Number();
    }
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  bool String(std::string_view* content) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const std::size_t start = ++pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (content) *content = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Integers only, of at most 18 digits (they fit the library's 64-bit
  // integers and are written back digit for digit); "-0" is written "0".
  bool Number() {
    std::size_t p = pos_;
    const bool negative = p < s_.size() && s_[p] == '-';
    if (negative) ++p;
    const std::size_t first = p;
    if (p >= s_.size() || !IsDigit(s_[p])) return false;
    if (s_[p] == '0') {
      if (negative) return false;
      ++p;
    } else {
      while (p < s_.size() && IsDigit(s_[p])) ++p;
    }
    if (p - first > 18) return false;
    if (p < s_.size() && (IsDigit(s_[p]) || s_[p] == '.' || s_[p] == 'e' || s_[p] == 'E')) return false;
    pos_ = p;
    return true;
  }

  bool Object(int depth, std::vector<CompactMember>* members) {
    if (depth > kMaxScanDepth) return false;
    ++pos_;  // '{'
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    const std::size_t first_key = keys_.size();
    for (;;) {
      std::string_view key;
      if (!String(&key)) return false;
      // The library keeps one member per key: a repeated key is not
      // written back as it came.
      if (keys_.size() - first_key >= kMaxScanKeys) return false;
      for (std::size_t i = first_key; i < keys_.size(); ++i) {
        if (keys_[i] == key) return false;
      }
      keys_.push_back(key);
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      const std::size_t value_start = pos_;
      if (!Value(depth)) return false;
      if (members) members->push_back({key, s_.substr(value_start, pos_ - value_start)});
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != '}') return false;
      ++pos_;
      keys_.resize(first_key);
      return true;
    }
  }

  bool Array(int depth) {
    if (depth > kMaxScanDepth) return false;
    ++pos_;  // '['
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != ']') return false;
      ++pos_;
      return true;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> keys_;  // keys of the open objects, innermost last
};

}  // namespace

bool IsCompactJson(std::string_view text) {
  Scanner scan(text);
  return scan.Value(0) && scan.AtEnd();
}

bool SplitCompactObject(std::string_view text, std::vector<CompactMember>& members) {
  members.clear();
  Scanner scan(text);
  if (scan.Value(0, &members) && scan.AtEnd()) return true;
  members.clear();
  return false;
}

bool IsPlainString(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view s) {
  if (IsPlainString(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += base::DumpJson(base::OrderedJson(std::string(s)));
}

}  // namespace ipc
