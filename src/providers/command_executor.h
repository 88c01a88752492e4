#pragma once
// How package providers run programs. The platform facade implements it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace providers {

// What a command produced. The outputs are kept whether or not it failed.
struct CommandOutput {
  std::string out;                   // standard output
  std::string err;                   // standard error (empty where not captured)
  std::optional<base::Error> error;  // start failure or non-zero exit; unset on success
  bool ok() const { return !error.has_value(); }
};

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;

  // Runs `program` with `args` until it ends or `ctx` ends (then it is
  // killed); standard output is captured.
  virtual CommandOutput ExecuteCommand(const base::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args) = 0;
  // Like ExecuteCommandWithOutput with `env` added to the environment.
  virtual CommandOutput ExecuteCommandWithEnv(const base::Context& ctx, const std::map<std::string, std::string>& env,
                                              const std::string& program, const std::vector<std::string>& args) = 0;
  // Runs `program` with `args`; standard output and standard error are captured.
  virtual CommandOutput ExecuteCommandWithOutput(const base::Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args) = 0;
  // Like ExecuteCommandWithOutput with `stdin_text` as standard input.
  virtual CommandOutput ExecuteCommandWithStdin(const base::Context& ctx, const std::string& program,
                                                const std::string& stdin_text,
                                                const std::vector<std::string>& args) = 0;
};

}  // namespace providers
