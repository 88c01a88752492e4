/*
 * Pins the exact bytes of shortened messages and the texts of an update collection error, both on
 * its own and carried by a base::Error. The table tests name the failing row through SCOPED_TRACE.
 */
#include "providers/update_error.h"

#include <gtest/gtest.h>

namespace providers {
namespace {

TEST(TruncateMessageTest, CutsAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string a1024(1024, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The cap is 1024 bytes and the marker takes 3, so a cut text keeps at most 1021 of its own. It
  // may keep far fewer: in the invalid byte row the walk stops at 0xFF after 10 bytes. Only texts
  // over the cap are walked; a shorter one comes back unchanged, whatever its bytes.
  const Case cases[] = {
      {"fits", a1024, a1024},
      {"one byte over", a1024 + "b", std::string(1021, 'a') + "..."},
      // Byte 1021 falls inside the euro sign: the cut moves to its first byte.
      {"inside a character", std::string(1020, 'a') + euro + "tail", std::string(1020, 'a') + "..."},
      {"invalid byte", std::string(10, 'a') + "\xFF" + std::string(2000, 'b'), std::string(10, 'a') + "..."},
      {"short", "x", "x"},
      // 1024 bytes that end in a three-byte character stay as they are.
      {"1024 with a character at the end", std::string(1021, 'a') + euro, std::string(1021, 'a') + euro},
      // 1025 bytes: the character that ends at byte 1022 goes, the one before stays.
      {"1025 with characters at the cut", std::string(1016, 'a') + euro + euro + "abc",
       std::string(1016, 'a') + euro + "..."},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TruncateMessage(c.in), c.want);
  }
}

TEST(UpdateCollectionErrorTest, Texts) {
  // The rows cover the four combinations of set and empty parts; an empty part leaves no trace in
  // the text.
  const std::pair<UpdateCollectionError, const char*> cases[] = {
      {{.scan_error = "no method", .download_error = "blocked"},
       "update scan failed: no method; update download failed: blocked"},
      {{.scan_error = "no method"}, "update scan failed: no method"},
      {{.download_error = "blocked"}, "update download failed: blocked"},
      {{}, "update collection failed for no recorded reason"},
  };
  for (const auto& [detail, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(detail.Text(), want);
    // The message has to equal Text(), which is taken before the detail is moved into the error.
    EXPECT_EQ(MakeUpdateCollectionError(detail).message(), want);
  }
}

TEST(UpdateCollectionErrorTest, TextAndDetail) {
  base::Error e = MakeUpdateCollectionError({.scan_error = "", .download_error = "blocked by policy"});
  ASSERT_NE(e.As<UpdateCollectionError>(), nullptr);
  EXPECT_EQ(e.As<UpdateCollectionError>()->download_error, "blocked by policy");
  EXPECT_EQ(e.message(), "update download failed: blocked by policy");
  // The typed detail must stay reachable through a wrapping error.
  EXPECT_EQ(base::Error::Wrap(e, "wua").As<UpdateCollectionError>()->scan_error, "");
  EXPECT_NE(UpdateCollectionError{}.Text(), UpdateCollectionError{.scan_error = "x"}.Text());
}

}  // namespace
}  // namespace providers
