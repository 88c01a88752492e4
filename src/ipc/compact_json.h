#pragma once
// A quick look at JSON texts that are already in the form the JSON library
// writes, so that the pipe's hot path need not parse a message and write it
// out again only to get back the text it started from.
//
// IsCompactJson answers true only for a text that the library parses and
// writes back unchanged (its compact dump of its own parse): no whitespace
// outside strings, strings of printable ASCII without escapes, integers of
// at most 18 digits (no "-0"), true, false, null, objects without repeated
// keys, and shallow nesting. False means "not sure": the text may still be
// valid JSON (a fraction, an escape, a non-ASCII letter, a space), and the
// caller takes the library's slow path. The scan allocates nothing beyond
// its key list and bounds its depth and the keys it compares.

#include <string>
#include <string_view>
#include <vector>

namespace ipc {

// One member of an object: its key without the quotes (no escapes, by the
// above) and its value's text.
struct CompactMember {
  std::string_view key;
  std::string_view value;
};

// True when `text` is sure to be the library's compact form of itself.
bool IsCompactJson(std::string_view text);

// As IsCompactJson for a text that is one object; its members (in order)
// go into `members` (cleared first). False for anything else.
bool SplitCompactObject(std::string_view text, std::vector<CompactMember>& members);

// True when the library writes `s` as a JSON string by only quoting it:
// printable ASCII without '"' and '\\'.
bool IsPlainString(std::string_view s);

// Appends `s` as the library writes it as a JSON string (quoted; escaped,
// and invalid UTF-8 replaced, by the library where it is not plain).
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace ipc
