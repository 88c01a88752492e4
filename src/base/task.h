#pragma once
// Named tasks under a recovery handler.
//
// An exception escaping a task body is caught, handed to the process-wide
// panic handler (error reporting installs one that reports and logs) and the
// task ends; the process goes on.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace base {

// Called with the task name and the exception text of a failed task body.
using PanicHandler = std::function<void(std::string_view task, std::string_view what)>;

// Installs the handler (replacing any previous one). The default writes one
// line to standard error.
void SetPanicHandler(PanicHandler handler);

// Runs `fn`; an exception is caught and handed to the panic handler.
// Returns false when `fn` threw.
bool RunGuarded(std::string_view name, const std::function<void()>& fn);

// Starts `fn` on a new thread named `name` (cut to 15 bytes), under RunGuarded.
std::thread StartTask(std::string name, std::function<void()> fn);

// Like StartTask, detached.
void StartDetachedTask(std::string name, std::function<void()> fn);

}  // namespace base
