#include "codesign/codesign.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "logger/logger.h"
#include "support/temp_dir.h"

namespace codesign {
namespace {

// Stands in for PowerShell: keeps the script text (its last argument),
// prints <dir>/answer and exits with the code in <dir>/code.
class CodesignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // `for a` without a list walks the arguments, which leaves the last one in `last`; printf with
    // '%s' writes it out without reading percent signs or backslashes in it. A missing code file
    // means exit code 0.
    Write("pwsh",
          "#!/bin/sh\nfor a; do last=\"$a\"; done\nprintf '%s' \"$last\" > '" + dir_ + "/script'\n"
          "[ -f '" + dir_ + "/answer' ] && cat '" + dir_ + "/answer'\nexit $(cat '" + dir_ + "/code' 2>/dev/null || echo 0)\n",
          0755);
    ps_.program = dir_ + "/pwsh";
    file_ = Write("service.exe", "MZ");
  }
  std::string Write(const std::string& name, const std::string& data, unsigned mode = 0644) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, data, mode).has_value());
    return path;
  }
  // Overwrites both files, so each call sets up the next run, and a code left over from an earlier
  // case goes back to 0.
  void Answer(const std::string& output, int code = 0) {
    Write("answer", output);
    Write("code", std::to_string(code));
  }
  // The saved script is not removed between runs, so a false result means that nothing has run
  // since the test began.
  bool ScriptRan() { return base::FileExists(dir_ + "/script"); }

  testsupport::TempDir tmp_{"codesign_test"};
  std::string dir_;
  std::string file_;
  jobexec::Options ps_;
};

// Everything but the status, so that a case can put its own status line in front. It lists the
// required usage and thus causes no warning.
constexpr char kSigned[] =
    "MESSAGE:Signature verified.\nEKUS:1.3.6.1.5.5.7.3.3\nSUBJECT:CN=Quorvel\nTHUMBPRINT:ABCDEF\n";

TEST_F(CodesignTest, ModesAndStatuses) {
  struct Case {
    const char* name;
    std::string output;
    const char* mode;
    bool accepted;
    bool compat_used;
    bool hint;  // the failure text names the compat mode's tolerance
  };
  // UnknownError is tolerated for its message alone; this one holds two of the known phrases, in
  // mixed case.
  const std::string chain = "STATUS:UnknownError\nMESSAGE:The revocation function was unable to check revocation "
                            "because the revocation server was offline.\n";
  // A tolerated phrase under a status that is no chain status: it fails if the message is ever
  // judged without the status.
  const std::string mismatch_with_phrase =
      "STATUS:HashMismatch\nMESSAGE:The contents of the file may have been tampered with; "
      "a certificate chain could not be built to a trusted root authority.\n";
  // The hint is expected in just those rows where a mode other than compat rejects a status that
  // compat would tolerate. Rows with an unknown mode must behave like strict ones.
  const Case cases[] = {
      {"valid strict", std::string("STATUS:Valid\n") + kSigned, "strict", true, false, false},
      {"valid compat", std::string("STATUS:Valid\n") + kSigned, "compat", true, false, false},
      {"valid, unknown mode", std::string("STATUS:Valid\n") + kSigned, "lenient", true, false, false},
      {"not trusted strict", "STATUS:NotTrusted\nMESSAGE:A certificate chain processed...\n", "strict", false, false,
       true},
      {"not trusted compat", "STATUS:NotTrusted\nMESSAGE:\n", "compat", true, true, false},
      {"not trusted, other case, compat mode in capitals", "STATUS:nOtTrUsTeD\n", "  COMPAT ", true, true, false},
      {"not trusted, unknown mode", "STATUS:NotTrusted\n", "permissive", false, false, true},
      {"revocation offline compat", chain, "compat", true, true, false},
      {"revocation offline strict", chain, "strict", false, false, true},
      {"unknown error without a phrase", "STATUS:UnknownError\nMESSAGE:Something else.\n", "compat", false, false,
       false},
      {"hash mismatch strict", "STATUS:HashMismatch\nMESSAGE:The hash does not match.\n", "strict", false, false,
       false},
      {"hash mismatch compat", "STATUS:HashMismatch\nMESSAGE:The hash does not match.\n", "compat", false, false,
       false},
      {"hash mismatch whose message holds a phrase", mismatch_with_phrase, "compat", false, false, false},
      {"not signed compat", "STATUS:NotSigned\nMESSAGE:The file is not digitally signed.\n", "compat", false, false,
       false},
      {"valid in another case", "STATUS:valid\n", "strict", false, false, false},
      {"valid after the last status line counts", "STATUS:NotSigned\nSTATUS:Valid\n", "strict", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.output);
    Verification v = VerifyFile(file_, c.mode, ps_);
    // A rejection must carry a result as well, and the checks below dereference it, so the test
    // stops here without one.
    ASSERT_TRUE(v.result.has_value()) << (v.error ? v.error->message() : "");
    EXPECT_EQ(v.ok(), c.accepted) << (v.error ? v.error->message() : "");
    EXPECT_EQ(v.result->used_compat_fallback, c.compat_used);
    if (!c.accepted) {
      // Looks for part of the text that FormatFailure appends, and compares presence with the
      // expected hint, so an unwanted hint fails too.
      EXPECT_EQ(v.error->message().find("compat mode tolerates") != std::string::npos, c.hint) << v.error->message();
      EXPECT_NE(v.error->message().find(v.result->status), std::string::npos) << v.error->message();
    }
  }
}

// A status with a space before it is not valid (the line is trimmed, the
// status itself is not).
TEST(CodesignParse, Lines) {
  // Outer spaces and the CR go with the trimming, the space within " b" stays, the trailing comma
  // yields an empty last item, and "noise" is ignored.
  auto info = ParseSignatureOutput("  STATUS:Valid  \r\nMESSAGE:ok\nEKUS:a, b,\nSUBJECT:CN=x, O=y\nTHUMBPRINT:T\nnoise\n");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->valid);
  EXPECT_EQ(info->status_message, "ok");
  EXPECT_EQ(info->ekus, (std::vector<std::string>{"a", " b", ""}));
  EXPECT_EQ(info->signer_subject, "CN=x, O=y");
  EXPECT_EQ(info->signer_thumbprint, "T");
  // A bare "EKUS:" must give an empty list, not a list holding one empty item.
  info = ParseSignatureOutput("STATUS: Valid\nEKUS:\n");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->valid);
  EXPECT_TRUE(info->ekus.empty());

  // The first match wins here, although in ParseSignatureOutput the last status counts.
  EXPECT_EQ(ParseOutputLine("x\n  ERROR:first\nERROR:second\n", "ERROR:"), "first");
  EXPECT_EQ(ParseOutputLine("x\n", "ERROR:"), "");
  EXPECT_EQ(NormalizeMode(" Compat\t"), Mode::kCompat);
  EXPECT_EQ(NormalizeMode("compatible"), Mode::kStrict);
  EXPECT_EQ(NormalizeMode(""), Mode::kStrict);
  EXPECT_EQ(FormatFailure(nullptr), "no signature information");
  EXPECT_EQ(IsAccepted(nullptr, Mode::kCompat), std::make_pair(false, false));
}

TEST_F(CodesignTest, UnreadableSignatures) {
  struct Case {
    const char* name;
    std::string output;
    int code;
    const char* want;  // part of the error text
  };
  // An error line takes one of two routes. With exit code 0 the parser finds it and answers with a
  // fixed text; with another code GetSignatureInfo quotes it, trimmed, so " file locked" is
  // reported as "failed: file locked".
  const Case cases[] = {
      {"no status line", "MESSAGE:nothing\n", 0, "printed no status"},
      {"error line after the status", "STATUS:Valid\nERROR:access denied\n", 0, "reported an error"},
      {"failed run with an error line", "STATUS:Valid\n  ERROR: file locked \n", 1, "failed: file locked"},
      {"failed run without one", "STATUS:Valid\n", 3, "run the signature script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.output, c.code);
    // Run in the more lenient mode, to show that compat does not excuse a signature that could not
    // be read.
    Verification v = VerifyFile(file_, "compat", ps_);
    EXPECT_FALSE(v.result.has_value());
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error->message().find(c.want), std::string::npos) << v.error->message();
  }

  // No PowerShell at all.
  ps_.program = dir_ + "/no-such-pwsh";
  Verification v = VerifyFile(file_, "compat", ps_);
  EXPECT_FALSE(v.ok());
  EXPECT_FALSE(v.result.has_value());
}

TEST_F(CodesignTest, PathsAreCheckedBeforeAnyScriptAndPassedAsLiterals) {
  // An answer that would be accepted, so a failure below can come only from the path check.
  Answer(std::string("STATUS:Valid\n") + kSigned);
  // A directory, a missing file, and the empty path, which resolves to the working directory.
  for (const std::string& bad : {dir_, dir_ + "/missing.exe", std::string()}) {
    SCOPED_TRACE(bad);
    Verification v = VerifyFile(bad, "compat", ps_);
    EXPECT_FALSE(v.ok());
    EXPECT_FALSE(v.result.has_value());
    EXPECT_FALSE(ScriptRan());
  }

  // Every kind of quote reaches the script inside one literal, unchanged
  // once its doubled quotes are read back; the path is cleaned and made
  // absolute.
  const std::string name = "a'b\u2018c\u2019d\u201Ae\u201Bf\"g$(x)`h [1].exe";
  const std::string path = Write(name, "MZ");
  // The added "/./" must be gone from the script, since the literal is compared with the plain
  // path at the end.
  Verification v = VerifyFile(dir_ + "/./" + name, "strict", ps_);
  ASSERT_TRUE(v.ok()) << v.error->message();
  auto script = base::ReadFile(dir_ + "/script");
  ASSERT_TRUE(script.has_value());
  const std::string marker = "-LiteralPath '";
  const std::size_t start = script->find(marker);
  ASSERT_NE(start, std::string::npos) << *script;
  // Read the literal back as the script host does.
  std::string read;
  std::size_t i = start + marker.size();
  // The length in bytes of the quote at `k`, or 0 if there is none. PowerShell also takes the
  // curly quotes U+2018 to U+201B as single quotes; in UTF-8 they are E2 80 98 to E2 80 9B, three
  // bytes each.
  auto quote_at = [&](std::size_t k) -> std::size_t {
    if ((*script)[k] == '\'') return 1;
    if (script->compare(k, 2, "\xE2\x80") == 0 && k + 2 < script->size() &&
        static_cast<unsigned char>((*script)[k + 2]) >= 0x98 && static_cast<unsigned char>((*script)[k + 2]) <= 0x9B) {
      return 3;
    }
    return 0;
  };
  for (; i < script->size();) {
    std::size_t q = quote_at(i);
    if (q == 0) {
      read += (*script)[i++];
      continue;
    }
    // Two quotes in a row stand for one, so the first is kept and both are skipped: two bytes for
    // a doubled plain quote, six for a doubled curly one. A quote on its own closes the literal.
    std::size_t q2 = i + q < script->size() ? quote_at(i + q) : 0;
    if (q2 == 0) break;  // the end of the literal
    read.append(*script, i, q);
    i += q + q2;
  }
  EXPECT_EQ(read, path);
  // The closing quote must be followed at once by the line break that opens the script's tail, so
  // nothing of the path spills out of the literal.
  EXPECT_EQ(script->compare(i, 2, "'\n"), 0) << script->substr(i, 20);
}

TEST_F(CodesignTest, AMissingCodeSigningUsageIsOnlyAWarning) {
  const std::string log = dir_ + "/log";
  logger::Config cfg;
  // The logger echoes to this file, which lets the test read the warnings back.
  cfg.echo_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(cfg.echo_fd, 0);
  auto made = logger::New(cfg);
  ASSERT_TRUE(made);
  auto previous = logger::SetGlobal(*made);
  Answer("STATUS:Valid\nEKUS:1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2\n");
  EXPECT_TRUE(VerifyFile(file_, "strict", ps_).ok());
  // An empty list takes the other warning branch, here on a signature accepted only through the
  // compat fallback.
  Answer("STATUS:NotTrusted\nEKUS:\n");
  Verification v = VerifyFile(file_, "compat", ps_);
  EXPECT_TRUE(v.ok());
  EXPECT_TRUE(v.result->used_compat_fallback);
  // The earlier logger is put back and this one released before its descriptor is closed, so that
  // no later log line goes to a closed descriptor.
  logger::SetGlobal(previous);
  made->reset();
  ::close(cfg.echo_fd);
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("lacks the enhanced key usage 1.3.6.1.5.5.7.3.3; it lists 1.3.6.1.5.5.7.3.1, 1.3.6.1.5.5.7.3.2"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("lists no enhanced key usage; expected 1.3.6.1.5.5.7.3.3"), std::string::npos) << *text;
}

}  // namespace
}  // namespace codesign
