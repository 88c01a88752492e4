/*
 * Takes SIGINT, SIGTERM and SIGHUP synchronously through sigwait instead of a handler, which needs
 * BlockConsoleSignals to run before other threads start, since they inherit the mask.
 */
#include "os/signals.h"

#include <signal.h>

namespace os {
namespace {

sigset_t ConsoleSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void SetAction(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

std::string_view ConsoleSignalName(ConsoleSignal s) {
  switch (s) {
    case ConsoleSignal::kInterrupt:
      return "interrupt";
    case ConsoleSignal::kTerminate:
      return "terminated";
    case ConsoleSignal::kHangup:
      return "hangup";
  }
  return "unknown";
}

void BlockConsoleSignals() {
  sigset_t set = ConsoleSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // POSIX leaves open whether an ignored signal stays pending while blocked, so an inherited
  // SIG_IGN is replaced.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) SetAction(sig, SIG_DFL);
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  SetAction(SIGPIPE, SIG_IGN);
}

ConsoleSignal WaitForConsoleSignal() {
  sigset_t set = ConsoleSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    switch (sig) {
      case SIGINT:
        return ConsoleSignal::kInterrupt;
      case SIGTERM:
        return ConsoleSignal::kTerminate;
      case SIGHUP:
        return ConsoleSignal::kHangup;
      default:
        break;
    }
  }
}

}  // namespace os
