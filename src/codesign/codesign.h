#pragma once
// Whether an executable carries an acceptable code signature.
//
// The signature is read through a PowerShell script (the system's
// Authenticode check) and judged by a mode: "strict" accepts only a valid
// signature; "compat" also tolerates one whose chain is not trusted on this
// computer or whose chain or revocation could not be checked. Any other
// mode text, the empty one included, is strict. A broken signature (hash
// mismatch, not signed, unsupported file) is rejected in both.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jobexec/jobexec.h"

namespace codesign {

inline constexpr std::string_view kModeStrict = "strict";
inline constexpr std::string_view kModeCompat = "compat";

enum class Mode { kStrict, kCompat };

// The enhanced key usage an accepted file is expected to list: code signing.
inline constexpr std::string_view kRequiredEKU = "1.3.6.1.5.5.7.3.3";

// What the script reports about one file.
struct SignatureInfo {
  bool valid = false;  // the status is exactly "Valid"
  std::string status;
  std::string status_message;
  std::vector<std::string> ekus;
  std::string signer_subject;
  std::string signer_thumbprint;
};

// What the caller gets back.
struct VerificationResult {
  bool used_compat_fallback = false;  // accepted only because the compat mode tolerated the status
  std::string status;
  std::string status_message;
};

// On acceptance: a result and no error. On rejection: the result and an
// error describing the failure. When the signature cannot be read: no
// result, an error.
struct Verification {
  std::optional<VerificationResult> result;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// Checks the file at `path` in `mode`; the script runs with `powershell`.
Verification VerifyFile(std::string_view path, std::string_view mode, const jobexec::Options& powershell = {});

// The steps, for tests.
Mode NormalizeMode(std::string_view mode);
// Whether the status is tolerated by the compat mode: a chain that is not
// trusted, or a chain or revocation check that could not be completed.
bool IsCompatTolerated(std::string_view status, std::string_view status_message);
// (accepted, compat used).
std::pair<bool, bool> IsAccepted(const SignatureInfo* info, Mode mode);
// The cleaned absolute path of an existing file that is no directory.
base::Result<std::string> ValidatePath(std::string_view path);
// The signature script for the validated `path`.
std::string SignatureScript(std::string_view path);
// The information in the output of a successful script run.
base::Result<SignatureInfo> ParseSignatureOutput(std::string_view output);
// The rest of the first trimmed line of `output` that starts with `prefix`
// (empty when there is none).
std::string ParseOutputLine(std::string_view output, std::string_view prefix);
std::string FormatFailure(const SignatureInfo* info);
// Validates the path, runs the script and reads its output.
base::Result<SignatureInfo> GetSignatureInfo(std::string_view path, const jobexec::Options& powershell = {});

}  // namespace codesign
