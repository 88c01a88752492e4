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

// Installs a debug logger writing to a temporary file for its lifetime.
class LogCapture {
 public:
  LogCapture() {
    logger::Config c;
    c.log_dir = dir_.path();
    c.debug_mode = true;
    c.echo_fd = -1;
    auto l = logger::New(c);
    if (l) {
      logger_ = *l;
      previous_ = logger::SetGlobal(logger_);
    }
  }
  ~LogCapture() {
    logger::SetGlobal(previous_);
    if (logger_) logger_->Close();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bool ok() const { return logger_ != nullptr; }
  std::string Text() const { return logger_ ? base::ReadFile(logger_->CurrentLogFile()).value_or("") : ""; }
  // The number of lines of `level` in the log.
  int Count(logger::Level level) const {
    const std::string text = Text();
    const std::string tag = "[" + std::string(logger::LevelName(level)) + "]";
    int n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
      if (line.find(tag) != std::string_view::npos) ++n;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return n;
  }

 private:
  ::testsupport::TempDir dir_{"providers_log"};
  std::shared_ptr<logger::Logger> logger_, previous_;
};

}  // namespace providers::testing
