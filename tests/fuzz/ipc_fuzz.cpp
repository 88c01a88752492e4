// The component pipe as a peer writes it: a byte stream cut into frames
// (length header, body) whatever the pieces in which it arrives, and every
// frame body decoded as a message envelope with its limits. A message that
// decodes encodes to a body that decodes to the same encoding. A text the
// quick compact-form check takes is one the JSON library writes back
// unchanged, and an object it splits has exactly the library's members.
//
// Input: one byte that sets the piece size, then the stream.

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "ipc/compact_json.h"
#include "ipc/frame.h"
#include "ipc/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view stream = fuzz::AsText(data + 1, size - 1);
  (void)ipc::ParseMessage(stream);
  if (ipc::IsCompactJson(stream)) {
    auto parsed = base::ParseOrderedJson(stream);
    fuzz::Check(parsed.has_value(), "a compact text parses", stream);
    fuzz::Check(base::DumpJson(*parsed) == stream, "a compact text is the library's own form", stream);
    std::vector<ipc::CompactMember> members;
    if (ipc::SplitCompactObject(stream, members)) {
      fuzz::Check(parsed->is_object() && parsed->size() == members.size(), "an object's members", stream);
      std::size_t i = 0;
      for (auto it = parsed->begin(); it != parsed->end() && i < members.size(); ++it, ++i) {
        fuzz::Check(it.key() == members[i].key && base::DumpJson(*it) == members[i].value, "a member as the library has it",
                    stream);
      }
    }
  }
  ipc::FrameReader reader(
      [&](std::span<char> buf) -> base::Result<std::size_t> {
        const std::size_t n = std::min({buf.size(), piece, stream.size()});
        std::memcpy(buf.data(), stream.data(), n);
        stream.remove_prefix(n);
        return n;
      },
      256);
  for (int frames = 0; frames < 1000; ++frames) {
    auto body = reader.ReadFrame();
    if (!body) break;
    auto m = ipc::ParseMessage(*body);
    if (!m) continue;
    const std::string once = ipc::EncodeMessage(*m);
    auto again = ipc::ParseMessage(once);
    fuzz::Check(again.has_value(), "an encoded message decodes", once);
    fuzz::Check(ipc::EncodeMessage(*again) == once, "encode/decode round trip", once);
  }
  return 0;
}
