#pragma once
// A small command-line option parser with the usual single-dash syntax:
//   -name or --name         a boolean option set to true
//   -name=true|false        a boolean option with a value (also 1/0, t/f,
//                           TRUE/FALSE, True/False)
//   -name=value, -name value  a string option
//   --                      ends the options
// Parsing stops at the first argument that is not an option ("-" alone is
// not an option); the rest are positional arguments. "-h" and "-help" ask
// for help unless an option of that name is defined.

#include <string>
#include <string_view>
#include <vector>

namespace cmdagent {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines an option; `target` must outlive the FlagSet and keeps its
  // current value as the default.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);

  enum class Outcome {
    kOk,     // all options parsed
    kHelp,   // -h or -help given and not defined
    kError,  // undefined option, missing value or malformed boolean
  };
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::string error;               // set with kError
    std::vector<std::string> args;   // positional arguments after the options
  };
  // Parses `args` (the command line without the program name).
  Result Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" followed by every option with its usage text,
  // sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    bool* bool_target = nullptr;
    std::string* string_target = nullptr;
    std::string default_value;  // a string option's value when defined
  };
  const Flag* Find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace cmdagent
