/*
 * Renders the calling thread's stack as text, one line per frame, with C++ names demangled where
 * possible.
 */
#include "os/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace os {
namespace {

constexpr int kMaxFrames = 64;

// "binary(mangled+0x1f) [0x55...]" -> "binary(demangled+0x1f) [0x55...]".
std::string Demangle(std::string_view line) {
  // In "app(_Z3foov+0x1f)" open is 3 and plus is 11, so "_Z3foov" is cut out and the result is
  // "app(foo()+0x1f)". A line like "app(+0x1f)" has no name and stays as it is.
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus <= open + 1) {
    return std::string(line);
  }
  std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                               std::free);
  if (status != 0 || !name) return std::string(line);
  std::string out(line.substr(0, open + 1));
  out += name.get();
  out += line.substr(plus);
  return out;
}

}  // namespace

std::string CurrentStack(int skip) {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  if (n <= 0) return {};
  // The strings share one allocation with the array, so a single free releases them. If it failed,
  // the loop prints bare addresses.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    if (symbols) {
      out += Demangle(symbols.get()[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  return out;
}

}  // namespace os
