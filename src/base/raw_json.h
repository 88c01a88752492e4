#pragma once
// One JSON value carried as its compact text, for record members whose
// content the agent passes on without reading it (a component's "extra"
// values, a message's "data"). Keeps the JSON library out of the headers of
// the records that hold such a member.

#include <string>
#include <utility>

namespace base {

class RawJson {
 public:
  // JSON null.
  RawJson() = default;
  // `text` must be one complete JSON value; the record codec produces such
  // texts when it decodes, and base/json.h builds them from values
  // (`ToRawJson`). An encoder that meets a text that does not parse writes null.
  explicit RawJson(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // True for the empty text and for "null".
  bool IsNull() const { return text_.empty() || text_ == "null"; }

  // Compares the texts: values that differ only in layout compare unequal,
  // which is why the codec always stores the compact form.
  friend bool operator==(const RawJson& a, const RawJson& b) {
    return (a.IsNull() && b.IsNull()) || a.text_ == b.text_;
  }

 private:
  std::string text_;
};

}  // namespace base
