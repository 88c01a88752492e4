#pragma once
// A named, process-wide stop event that another local process can set.
//
// Stand-in: a Unix stream socket at a path in a directory private to the
// holder's user (mode 0700; the socket itself 0600), so that no other user
// can create it before the holder or reach it afterwards. The holder
// listens; a client of the holder's user or root connects, sends "set" and
// gets "ok" back once the event is set. The setter checks who listens
// before it reports success, and a connection that sends nothing (the
// holder's own check whether a live holder exists) sets nothing.

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "os/file_access.h"

namespace os {

// Returned by StopEvent::Create when a live holder exists already.
extern const base::Error ErrStopEventExists;

class StopEvent {
 public:
  // Closes the event and removes its socket.
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // Creates the event at `path`, not set. Its directory is made private
  // to the current user (created 0700, or tightened) first; when it cannot
  // be (another user's directory) the error wraps ErrNotPrivate. A socket
  // left at `path` by a holder that is gone is replaced; a live holder
  // fails the call with ErrStopEventExists.
  static base::Result<std::unique_ptr<StopEvent>> Create(const std::string& path);

  // Blocks until an allowed peer sets the event (true) or `ctx` ends (false).
  bool Wait(const base::Context& ctx);

  // Sets the event at `path` held by another process. Fails when nobody
  // holds it, when the listener is neither the caller's user, nor root, nor
  // the owner of the event's private directory, or when the holder does
  // not confirm within `timeout`.
  static base::Status Set(const std::string& path,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  const std::string& Path() const { return path_; }

 private:
  StopEvent(std::string path, int fd, FileID id) : path_(std::move(path)), fd_(fd), id_(id) {}
  std::string path_;
  int fd_;
  FileID id_;  // the socket file this holder bound
};

}  // namespace os
