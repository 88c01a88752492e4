/*
 * Decides whether an executable's signature is acceptable by running a PowerShell script and
 * judging the lines it prints. VerifyFile drives the path: GetSignatureInfo checks the file's
 * path, splices it into the script, runs that and parses the output into a SignatureInfo, which
 * IsAccepted then weighs against the mode. The line prefixes tie the script to the parser, so both
 * must change together. A signature that cannot be read yields an error alone, while a rejected
 * one yields a result as well.
 */
#include "codesign/codesign.h"

#include <fmt/format.h>

#include <array>

#include "base/path.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "os/file.h"

namespace codesign {

namespace {

// These must match the literals in kScriptTail. A prefix changed on one side alone makes the
// parser skip that line as unknown, and without a status line the whole check fails.
constexpr std::string_view kStatusPrefix = "STATUS:";
constexpr std::string_view kMessagePrefix = "MESSAGE:";
constexpr std::string_view kEKUsPrefix = "EKUS:";
constexpr std::string_view kSubjectPrefix = "SUBJECT:";
constexpr std::string_view kThumbprintPrefix = "THUMBPRINT:";
constexpr std::string_view kErrorPrefix = "ERROR:";
constexpr char kEKUSeparator = ',';

// The conditions of a chain or revocation check that could not be
// completed on this computer, as the system words them (lower case).
constexpr std::array<std::string_view, 7> kToleratedPhrases = {
    "a certificate chain could not be built to a trusted root authority",
    "terminated in a root certificate which is not trusted",
    "the revocation function was unable to check revocation",
    "the revocation server was offline",
    "the revocation process could not continue",
    "not trusted by the trust provider",
    "an internal certificate chaining error has occurred",
};

// The statuses under which the system reports such a condition. A hash
// mismatch, a missing signature or an unsupported file is never one of
// them, whatever its message says.
constexpr std::array<std::string_view, 1> kChainStatuses = {"unknownerror"};

// Reads the file's Authenticode signature and prints one line per item;
// the path is spliced in as a literal (-LiteralPath: no wildcards).
constexpr std::string_view kScriptHead = R"ps1($ErrorActionPreference = 'Stop'
try {
    $signature = Get-AuthenticodeSignature -LiteralPath )ps1";
// Line breaks in the message, subject and error are folded to a space because the parser works
// line by line: a message "a\r\nSTATUS:Valid" is printed as "MESSAGE:a STATUS:Valid" and stays one
// item. The catch block exits with 1, which sends GetSignatureInfo down its failure branch.
constexpr std::string_view kScriptTail = R"ps1(
    $certificate = $signature.SignerCertificate
    $ekus = @()
    $subject = ''
    $thumbprint = ''
    if ($null -ne $certificate) {
        $ekus = @($certificate.EnhancedKeyUsageList | ForEach-Object { $_.ObjectId })
        $subject = [string]$certificate.Subject
        $thumbprint = [string]$certificate.Thumbprint
    }
    Write-Output ('STATUS:' + $signature.Status)
    Write-Output ('MESSAGE:' + (([string]$signature.StatusMessage) -replace '[\r\n]+', ' '))
    Write-Output ('EKUS:' + ($ekus -join ','))
    Write-Output ('SUBJECT:' + ($subject -replace '[\r\n]+', ' '))
    Write-Output ('THUMBPRINT:' + $thumbprint)
} catch {
    Write-Output ('ERROR:' + (([string]$_.Exception.Message) -replace '[\r\n]+', ' '))
    exit 1
}
)ps1";

// `text` fit for a log line: control characters replaced, at most 300 bytes.
std::string Printable(std::string_view text) {
  std::string out;
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative numbers and
  // turning into '?' where char is signed.
  for (char c : text.substr(0, 300)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  if (text.size() > 300) out += "...";
  return out;
}

// Hands each trimmed line to `f` until `f` returns false; trimming also drops the CR of a CR LF
// ending. Because of `<=`, the piece after a final newline counts as a line too: "a\n" gives "a"
// and then "", which matches no prefix.
template <class F>
void ForEachLine(std::string_view output, F&& f) {
  for (std::size_t pos = 0; pos <= output.size();) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    if (!f(base::TrimSpace(output.substr(pos, end - pos)))) return;
    pos = end + 1;
  }
}

}  // namespace

// The whole trimmed text has to match, whatever its case: "  COMPAT " selects compat, "compatible"
// does not.
Mode NormalizeMode(std::string_view mode) {
  return base::AsciiLower(base::TrimSpace(mode)) == kModeCompat ? Mode::kCompat : Mode::kStrict;
}

bool IsCompatTolerated(std::string_view status, std::string_view status_message) {
  const std::string s = base::AsciiLower(base::TrimSpace(status));
  // This status is enough by itself, even with an empty message. The chain statuses below are less
  // specific and also need a known phrase in the message.
  if (s == "nottrusted") return true;
  bool chain_status = false;
  for (auto c : kChainStatuses) chain_status = chain_status || s == c;
  // Leaves before the message is read, so a tolerated phrase under a status such as HashMismatch
  // has no effect.
  if (!chain_status) return false;
  const std::string m = base::AsciiLower(base::TrimSpace(status_message));
  if (m.empty()) return false;
  for (auto phrase : kToleratedPhrases) {
    if (m.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::pair<bool, bool> IsAccepted(const SignatureInfo* info, Mode mode) {
  if (info == nullptr) return {false, false};
  // Tested before the mode, so a valid signature is never marked as a compat fallback.
  if (info->valid) return {true, false};
  if (mode == Mode::kCompat && IsCompatTolerated(info->status, info->status_message)) return {true, true};
  return {false, false};
}

base::Result<std::string> ValidatePath(std::string_view path) {
  std::string abs(path);
  // An empty path ends up as the working directory itself and is then refused below as a
  // directory.
  if (abs.empty() || abs.front() != '/') {
    auto cwd = os::WorkingDirectory();
    if (!cwd) return base::FailWrap(cwd.error(), "make the path absolute");
    abs = *cwd + "/" + abs;
  }
  abs = base::CleanPath(abs);
  auto info = os::Stat(abs);
  if (!info) return base::FailWrap(info.error(), "read the file's information");
  if (info->kind == os::FileInfo::Kind::kDirectory) return base::Failf("{} is a directory", abs);
  return abs;
}

std::string SignatureScript(std::string_view path) {
  std::string script(kScriptHead);
  // PowerShellLiteral supplies the quotes, so the head stops right before the argument and the
  // tail starts with a line break.
  script += jobexec::PowerShellLiteral(path);
  script += kScriptTail;
  return script;
}

// Stops at the first match, whereas ParseSignatureOutput lets later lines win. An empty return
// means either no such line or nothing after the prefix.
std::string ParseOutputLine(std::string_view output, std::string_view prefix) {
  std::string found;
  ForEachLine(output, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return true;
    found = std::string(line.substr(prefix.size()));
    return false;
  });
  return found;
}

// A repeated item replaces the earlier one, so the last status decides, and unknown lines are
// skipped. An error line ends the reading and discards what was gathered, even a valid status.
base::Result<SignatureInfo> ParseSignatureOutput(std::string_view output) {
  SignatureInfo info;
  bool status_seen = false;
  bool error_seen = false;
  ForEachLine(output, [&](std::string_view line) {
    if (line.starts_with(kStatusPrefix)) {
      info.status = std::string(line.substr(kStatusPrefix.size()));
      // Compared exactly: "valid" fails, and so does the " Valid" left over from "STATUS: Valid".
      info.valid = info.status == "Valid";
      status_seen = true;
    } else if (line.starts_with(kMessagePrefix)) {
      info.status_message = std::string(line.substr(kMessagePrefix.size()));
    } else if (line.starts_with(kEKUsPrefix)) {
      info.ekus.clear();
      std::string_view rest = line.substr(kEKUsPrefix.size());
      while (!rest.empty()) {
        std::size_t sep = rest.find(kEKUSeparator);
        info.ekus.emplace_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest = rest.substr(sep + 1);
        // A trailing separator stands for one more, empty item, which the loop condition would
        // otherwise drop: "a, b," gives "a", " b" and "". A bare "EKUS:" never enters the loop and
        // gives an empty list.
        if (rest.empty()) info.ekus.emplace_back();
      }
    } else if (line.starts_with(kSubjectPrefix)) {
      info.signer_subject = std::string(line.substr(kSubjectPrefix.size()));
    } else if (line.starts_with(kThumbprintPrefix)) {
      info.signer_thumbprint = std::string(line.substr(kThumbprintPrefix.size()));
    } else if (line.starts_with(kErrorPrefix)) {
      error_seen = true;
      return false;
    }
    return true;
  });
  if (error_seen) return base::Failf("the signature script reported an error");
  if (!status_seen) return base::Failf("the signature script printed no status");
  return info;
}

base::Result<SignatureInfo> GetSignatureInfo(std::string_view path, const jobexec::Options& powershell) {
  auto validated = ValidatePath(path);
  if (!validated) return base::FailWrap(validated.error(), "invalid path {}", Printable(path));
  logger::Debugf("reading the signature of {}", Printable(*validated));
  jobexec::ScriptResult run = jobexec::RunPowerShell(SignatureScript(*validated), powershell);
  if (!run.ok()) {
    // The script's own error line says more than the run's error, so it is preferred; the run's
    // error serves when the line is absent or blank.
    const std::string reported = ParseOutputLine(run.output, kErrorPrefix);
    if (!base::TrimSpace(reported).empty()) {
      return base::Failf("the signature script failed: {}", Printable(base::TrimSpace(reported)));
    }
    return base::FailWrap(*run.error, "run the signature script");
  }
  return ParseSignatureOutput(run.output);
}

std::string FormatFailure(const SignatureInfo* info) {
  if (info == nullptr) return "no signature information";
  std::string text = !info->status.empty() || !info->status_message.empty()
                         ? fmt::format("signature not accepted: {}: {}", Printable(info->status),
                                       Printable(info->status_message))
                         : std::string("signature not accepted: no status reported");
  // The mode is not known here. Through VerifyFile the hint shows up in strict mode only, since
  // compat would have accepted such a status.
  if (IsCompatTolerated(info->status, info->status_message)) {
    text += " (the compat mode tolerates this status)";
  }
  return text;
}

Verification VerifyFile(std::string_view path, std::string_view mode, const jobexec::Options& powershell) {
  Verification v;
  auto info = GetSignatureInfo(path, powershell);
  if (!info) {
    v.error = base::Error::Wrap(info.error(), fmt::format("signature check of {}", Printable(path)));
    return v;
  }
  // Filled in before the verdict, so that a rejection also carries the status and message.
  v.result = VerificationResult{false, info->status, info->status_message};
  const auto [accepted, compat] = IsAccepted(&*info, NormalizeMode(mode));
  if (!accepted) {
    v.error = base::Error(FormatFailure(&*info));
    return v;
  }
  v.result->used_compat_fallback = compat;
  // From here on the file is accepted; a missing usage is logged as a warning and changes neither
  // result nor error.
  bool has_required = false;
  for (const auto& e : info->ekus) has_required = has_required || e == kRequiredEKU;
  if (info->ekus.empty()) {
    logger::Warnf("signature of {} lists no enhanced key usage; expected {}", Printable(path), kRequiredEKU);
  } else if (!has_required) {
    std::string found;
    for (const auto& e : info->ekus) found += (found.empty() ? "" : ", ") + e;
    logger::Warnf("signature of {} lacks the enhanced key usage {}; it lists {}", Printable(path), kRequiredEKU,
                  Printable(found));
  }
  logger::Debugf("signature of {} accepted", Printable(path));
  return v;
}

}  // namespace codesign
