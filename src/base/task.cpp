/*
 * Runs task bodies so that an exception ends the task and not the process. A started thread names
 * itself and enters RunGuarded, which turns the exception into text for Report. The handler sits
 * in a shared pointer behind a mutex; Report copies the pointer and calls the handler without the
 * lock, so it can be replaced during a call.
 */
#include "base/task.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "os/thread_name.h"

namespace base {
namespace {

std::mutex g_mu;
std::shared_ptr<PanicHandler> g_handler;

std::shared_ptr<PanicHandler> Handler() {
  std::lock_guard lk(g_mu);
  return g_handler;
}

void Report(std::string_view name, std::string_view what) {
  auto h = Handler();
  // An empty std::function counts as no handler, and a handler that throws falls through to the
  // standard error line.
  if (h && *h) {
    try {
      (*h)(name, what);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "task %.*s failed: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(what.size()), what.data());
}

void NameThread(const std::string& name) {
  os::NameCurrentThread(name);
}

}  // namespace

void SetPanicHandler(PanicHandler handler) {
  auto p = std::make_shared<PanicHandler>(std::move(handler));
  std::lock_guard lk(g_mu);
  g_handler = std::move(p);
}

bool RunGuarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    Report(name, e.what());
  } catch (...) {
    Report(name, "unknown exception");
  }
  return false;
}

std::thread StartTask(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    NameThread(name);
    RunGuarded(name, fn);
  });
}

void StartDetachedTask(std::string name, std::function<void()> fn) { StartTask(std::move(name), std::move(fn)).detach(); }

}  // namespace base
