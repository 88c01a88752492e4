#pragma once
// A named, process-wide stop event that another local process can set.
//
// Stand-in: an abstract-namespace Unix stream socket. The holder listens; a
// connection from a process of the holder's user (or root) sets the event.
// Connections from other users are refused and do not set it.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace os {

// Returned by StopEvent::Create when another process already holds the name.
extern const base::Error ErrStopEventExists;

class StopEvent {
 public:
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // Creates the event `name`, not set. Fails with ErrStopEventExists when a
  // holder exists, or with the system error.
  static base::Result<std::unique_ptr<StopEvent>> Create(std::string_view name);

  // Blocks until an allowed peer sets the event (true) or `ctx` ends (false).
  bool Wait(const base::Context& ctx);

  // Sets the event `name` held by another process; fails when nobody holds it.
  static base::Status Set(std::string_view name);

 private:
  explicit StopEvent(int fd) : fd_(fd) {}
  int fd_;
};

// The stop-event name of an agent installed under `install_root`: stable,
// and distinct for distinct roots so that agents of parallel test runs do
// not see each other's events.
std::string StopEventName(std::string_view install_root);

}  // namespace os
