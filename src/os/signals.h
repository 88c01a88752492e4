#pragma once
// The console signals a program takes itself: interrupt, termination and
// hang-up. They are blocked before any thread starts, so that every thread
// inherits the mask, and one waiting thread takes them synchronously: no
// handler ever runs at an arbitrary point of the program. A broken pipe
// never ends the process.

#include <string_view>

namespace os {

enum class ConsoleSignal { kInterrupt, kTerminate, kHangup };

// "interrupt", "terminated", "hangup".
std::string_view ConsoleSignalName(ConsoleSignal s);

// Blocks the console signals on the calling thread and gives them their
// default action (an "ignore" inherited from the parent, as a shell gives
// its background jobs, must not swallow them once they are taken); ignores
// broken pipes. Call first thing in main, before any thread starts.
void BlockConsoleSignals();

// Waits for the next console signal (they must be blocked).
ConsoleSignal WaitForConsoleSignal();

}  // namespace os
