// Masking of sensitive JSON members for logs and error texts, by a single
// pass over the text: no tree is built, nesting costs no stack, and only the
// requested prefix of a body is read, so that a hostile answer (deeply nested,
// or many megabytes long) costs no more than the few bytes that are shown.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "providers/quorvel/client.h"

namespace quorvel {
namespace {

constexpr std::string_view kMaskValue = "\"[REDACTED]\"";

constexpr std::array<std::string_view, 12> kSensitiveKeys = {
    "jwt",        "apikey",       "api_key",     "agentkey",     "password",      "agent_key",
    "jwt_token",  "privatekey",   "private_key", "signed_grant", "authorization", "jump_proxy_jwt",
};

bool SensitiveKey(std::string_view key) {
  std::string k = base::AsciiLower(base::TrimSpace(key));
  if (std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), k) != kSensitiveKeys.end()) return true;
  return k.ends_with("_jwt") || k.ends_with("_token");
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The content of a JSON string token (quotes included in `raw`) with its
// escapes resolved; characters outside ASCII become '?' (no sensitive name
// has any).
std::string Unescape(std::string_view raw) {
  std::string out;
  std::string_view s = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        int v = 0;
        bool ok = i + 4 < s.size();
        for (std::size_t k = 1; ok && k <= 4; ++k) {
          int h = Hex(s[i + k]);
          ok = h >= 0;
          v = v * 16 + h;
        }
        if (ok) {
          out.push_back(v < 0x80 ? static_cast<char>(v) : '?');
          i += 4;
        }
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return out;
}

enum class Tok { kBegObj, kEndObj, kBegArr, kEndArr, kColon, kComma, kString, kLiteral, kEnd, kPartial, kError };

// Tokens of a JSON text, possibly cut anywhere.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  Tok Next() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    start_ = pos_;
    if (pos_ >= s_.size()) return Tok::kEnd;
    char c = s_[pos_];
    switch (c) {
      case '{': ++pos_; return Tok::kBegObj;
      case '}': ++pos_; return Tok::kEndObj;
      case '[': ++pos_; return Tok::kBegArr;
      case ']': ++pos_; return Tok::kEndArr;
      case ':': ++pos_; return Tok::kColon;
      case ',': ++pos_; return Tok::kComma;
      case '"': {
        ++pos_;
        while (pos_ < s_.size()) {
          char d = s_[pos_++];
          // Raw control characters are taken as they come: a lenient
          // reading masks more, never less.
          if (d == '\\') {
            ++pos_;
          } else if (d == '"') {
            return Tok::kString;
          }
        }
        pos_ = s_.size();
        return Tok::kPartial;
      }
      default:
        break;
    }
    // Numbers and the three literals; checked loosely (shown, never used).
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      bool lit = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || d == '-' || d == '+' || d == '.' || d == 'E';
      if (!lit) break;
      ++pos_;
    }
    if (pos_ == start_) return Tok::kError;
    std::string_view word = Text();
    if (pos_ >= s_.size()) return Tok::kPartial;  // may go on beyond the cut
    if (word == "true" || word == "false" || word == "null") return Tok::kLiteral;
    if (word.front() == '-' || (word.front() >= '0' && word.front() <= '9')) return Tok::kLiteral;
    return Tok::kError;
  }
  std::string_view Text() const { return s_.substr(start_, pos_ - start_); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
};

enum class Want { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kAfterValue };

// Skips one value (a scalar or a whole container) without looking inside.
// False when the text ends first.
bool SkipValue(Lexer& lx) {
  std::size_t depth = 0;
  for (;;) {
    Tok t = lx.Next();
    switch (t) {
      case Tok::kBegObj:
      case Tok::kBegArr:
        ++depth;
        break;
      case Tok::kEndObj:
      case Tok::kEndArr:
        if (depth == 0) return false;  // malformed; the caller stops
        if (--depth == 0) return true;
        break;
      case Tok::kString:
      case Tok::kLiteral:
        if (depth == 0) return true;
        break;
      case Tok::kColon:
      case Tok::kComma:
        if (depth == 0) return false;
        break;
      case Tok::kEnd:
      case Tok::kPartial:
      case Tok::kError:
        return false;
    }
  }
}

// `s` with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD, so that the text can go into a JSON error report.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      ok = (n == 1) || (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
           (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The masked, compact form of `text` (which may be cut anywhere), or nullopt
// when it is not JSON. A text that begins as a JSON object or array and
// breaks off later yields its masked part up to the fault: the rest, which
// could not be read, is not shown.
std::optional<std::string> Redact(std::string_view text) {
  Lexer lx(text);
  std::string out;
  out.reserve(text.size());
  std::vector<char> open;  // '{' or '[' per level: bounded by the text's length, never by the stack
  Want want = Want::kValue;
  bool sensitive = false;
  bool container = false;  // the text began with '{' or '['
  auto fault = [&]() -> std::optional<std::string> {
    if (container) return out;
    return std::nullopt;
  };
  for (;;) {
    Tok t = lx.Next();
    if (t == Tok::kEnd) break;
    if (t == Tok::kError) return fault();
    if (t == Tok::kPartial) {
      // The cut fell inside this token: show what there is of a value.
      if (want == Want::kValue || want == Want::kValueOrClose) out.append(lx.Text());
      break;
    }
    if (out.empty() && (t == Tok::kBegObj || t == Tok::kBegArr)) container = true;
    switch (want) {
      case Want::kValueOrClose:
        if (t == Tok::kEndArr) {
          open.pop_back();
          out.push_back(']');
          want = Want::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case Want::kValue:
        if (t == Tok::kBegObj) {
          open.push_back('{');
          out.push_back('{');
          want = Want::kKeyOrClose;
        } else if (t == Tok::kBegArr) {
          open.push_back('[');
          out.push_back('[');
          want = Want::kValueOrClose;
        } else if (t == Tok::kString || t == Tok::kLiteral) {
          out.append(lx.Text());
          want = Want::kAfterValue;
        } else {
          return fault();
        }
        break;
      case Want::kKeyOrClose:
        if (t == Tok::kEndObj) {
          open.pop_back();
          out.push_back('}');
          want = Want::kAfterValue;
          break;
        }
        [[fallthrough]];
      case Want::kKey:
        if (t != Tok::kString) return fault();
        out.append(lx.Text());
        sensitive = SensitiveKey(Unescape(lx.Text()));
        want = Want::kColon;
        break;
      case Want::kColon:
        if (t != Tok::kColon) return fault();
        out.push_back(':');
        if (sensitive) {
          // Whatever the value is, and however deep, only the mask is shown.
          out.append(kMaskValue);
          if (!SkipValue(lx)) return out;
          want = Want::kAfterValue;
        } else {
          want = Want::kValue;
        }
        break;
      case Want::kAfterValue:
        if (open.empty()) return fault();  // text after a whole value
        if (t == Tok::kComma) {
          out.push_back(',');
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if ((t == Tok::kEndObj && open.back() == '{') || (t == Tok::kEndArr && open.back() == '[')) {
          out.push_back(open.back() == '{' ? '}' : ']');
          open.pop_back();
        } else {
          return fault();
        }
        break;
    }
  }
  return out;
}

}  // namespace

std::string RedactJSON(std::string_view body, std::size_t limit) {
  if (body.empty()) return {};
  std::string_view text = body.substr(0, std::min(limit, body.size()));
  auto masked = Redact(text);
  return ValidUTF8(masked ? *masked : text);
}

}  // namespace quorvel
