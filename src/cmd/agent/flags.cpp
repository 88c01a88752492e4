/*
 * Matches command-line arguments against the defined options and writes their values straight into
 * the caller's variables. Bool and String record a name with a pointer to its target, Parse walks
 * the arguments from left to right and looks each name up, and Usage prints the same records.
 * Options have to be defined before Parse runs. When Parse fails or stops for help, targets it has
 * already set keep their new values.
 */
#include "cmd/agent/flags.h"

#include <algorithm>

#include <fmt/format.h>

namespace cmdagent {
namespace {

// The return value tells whether the text was recognised, not what it means: "false" returns true
// with `out` set to false. Unrecognised text leaves `out` unchanged.
bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), true, target, nullptr, {}});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), false, nullptr, target, *target});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result r;
  std::size_t i = 0;
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::kError;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the options
        ++i;
        break;
      }
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    ++i;
    bool has_value = false;
    std::string_view value;
    // Only the first '=' splits, so "--config=/x=y" gives config the value "/x=y", and "-config="
    // counts as a value that is empty.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean never takes the next argument: "-debug false" sets debug to true, and parsing then
    // stops at "false", which becomes positional.
    if (f->is_bool) {
      bool v = true;
      if (has_value && !ParseBool(value, v)) {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
      *f->bool_target = v;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    *f->string_target = std::string(value);
  }
  r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string head = fmt::format("  -{}", f->name);
    if (!f->is_bool) head += " string";
    out += head;
    // The head of a one-letter boolean, two spaces and "-v", has 4 characters, so its text follows
    // on the same line; that of "-debug" has 8, so its text goes on the next.
    out += head.size() <= 4 ? "\t" : "\n    \t";
    out += f->usage;
    if (!f->is_bool && !f->default_value.empty()) {
      out += fmt::format(" (default \"{}\")", f->default_value);
    }
    out += "\n";
  }
  return out;
}

}  // namespace cmdagent
