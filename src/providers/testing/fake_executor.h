#pragma once
// Test stand-ins for the package providers: a command executor that answers
// from canned outputs (fixtures of the real programs) and records every
// call, and a debug logger whose lines a test can read.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "logger/logger.h"
#include "providers/command_executor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace providers::testing {

inline const std::string kFixtureDir = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures";

// The content of tests/fixtures/<rel> (empty when it cannot be read).
inline std::string Fixture(const std::string& rel) { return base::ReadFile(kFixtureDir + "/" + rel).value_or(""); }

// What one command answers.
struct Answer {
  std::string out;
  std::string err;
  std::optional<std::string> error;  // set: the run fails with this text

  static Answer Ok(std::string out) { return {std::move(out), {}, std::nullopt}; }
  static Answer Fail(std::string err, std::string error = "run pwsh: exit status 1") {
    return {{}, std::move(err), std::move(error)};
  }
};

struct Call {
  std::string program;
  std::vector<std::string> args;
  bool with_output;  // ExecuteCommandWithOutput rather than ExecuteCommand
  bool had_deadline;
};

// Answers a command by its key: the program followed by its arguments,
// separated by spaces; for PowerShell the key is the script text alone.
// A command without an answer fails ("no such command").
class FakeExecutor final : public CommandExecutor {
 public:
  void On(std::string key, Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[std::move(key)] = std::move(a);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The keys of the calls, in order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& c : Calls()) keys.push_back(KeyOf(c.program, c.args));
    return keys;
  }

  CommandOutput ExecuteCommand(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) override {
    CommandOutput out = Answer(ctx, program, args, false);
    out.err.clear();
    return out;
  }
  CommandOutput ExecuteCommandWithEnv(const base::Context& ctx, const std::map<std::string, std::string>&,
                                      const std::string& program, const std::vector<std::string>& args) override {
    return Answer(ctx, program, args, true);
  }
  CommandOutput ExecuteCommandWithOutput(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args) override {
    return Answer(ctx, program, args, true);
  }
  CommandOutput ExecuteCommandWithStdin(const base::Context& ctx, const std::string& program, const std::string&,
                                        const std::vector<std::string>& args) override {
    return Answer(ctx, program, args, true);
  }

  static std::string KeyOf(const std::string& program, const std::vector<std::string>& args) {
    if (program == "pwsh" && !args.empty()) return args.back();
    std::string key = program;
    for (const auto& a : args) key += " " + a;
    return key;
  }

 private:
  CommandOutput Answer(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                       bool with_output) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({program, args, with_output, ctx.Deadline().has_value()});
    CommandOutput out;
    auto it = answers_.find(KeyOf(program, args));
    if (it == answers_.end()) {
      out.error = base::Error("no such command");
      return out;
    }
    out.out = it->second.out;
    out.err = it->second.err;
    if (it->second.error) out.error = base::Error(*it->second.error);
    return out;
  }

  mutable std::mutex mu_;
  std::map<std::string, struct Answer> answers_;
  std::vector<Call> calls_;
};

using LogCapture = ::testsupport::LogCapture;

}  // namespace providers::testing
