#pragma once
// The local pipe between the agent and its component programs: a listener
// that only the agent's user can reach, and byte-stream connections with
// deadlines and the kernel's account of the process at the other end.
//
// Stand-in: a Unix stream socket at a path in a directory private to the
// agent's user (0700; the socket itself 0600). The peer's user and process
// come from the kernel (SO_PEERCRED), never from what the peer says.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace os {

// A read or write ran past its deadline.
extern const base::Error ErrPipeTimeout;
// A write to a connection that was shut down or that the peer closed.
extern const base::Error ErrPipeClosed;

// Who is at the other end of a connection, as the kernel tells it.
struct PipePeer {
  bool known = false;          // the kernel answered
  std::int64_t pid = 0;        // the peer's process (0 when it cannot be named here)
  std::uint32_t uid = 0;       // the peer's user
  bool same_user = false;      // the peer runs as the listener's user
  bool administrator = false;  // the peer runs as the superuser
};

// One connection. Read and Write belong to the tasks that own the
// connection; Shutdown may come from any task at any time.
class PipeConnection {
 public:
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Reads what has arrived, at most `buf.size()` bytes, waiting until
  // `deadline`. 0 means the end of the stream: the peer closed its end or
  // the connection was shut down. Past the deadline: ErrPipeTimeout.
  base::Result<std::size_t> Read(std::span<char> buf, std::chrono::steady_clock::time_point deadline);
  // Writes all of `data` before `deadline` (ErrPipeTimeout); ErrPipeClosed
  // when the connection was shut down or the peer went away.
  base::Status Write(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Writes what the socket takes of `data` now, without waiting: the bytes
  // written, 0 when it takes none (its buffer is full). ErrPipeClosed when
  // the connection was shut down or the peer went away.
  base::Result<std::size_t> TryWrite(std::string_view data);

  // Ends both directions: a Read or Write blocked in another task returns
  // (end of stream, ErrPipeClosed). The descriptor stays open until Close,
  // so its number cannot be handed to another open in the meantime.
  // Idempotent; after Close it does nothing.
  void Shutdown();
  // Closes the descriptor. Only the owner calls it, once no other task
  // reads or writes the connection; Shutdown may still come afterwards.
  void Close();

  const PipePeer& Peer() const { return peer_; }

 private:
  friend class UnixPipeListener;
  friend base::Result<std::unique_ptr<PipeConnection>> ConnectPipe(const std::string& path);
  PipeConnection(int fd, PipePeer peer) : fd_(fd), peer_(peer) {}

  int fd_;  // -1 once closed; changed only under mu_
  PipePeer peer_;
  std::mutex mu_;  // orders Shutdown against Close
  bool closed_ = false;
};

// A listening pipe.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Waits for the next connection. When `ctx` ends: its error
  // (base::ErrCanceled or base::ErrDeadlineExceeded). Other failures (out
  // of descriptors, among them) carry the system error.
  virtual base::Result<std::unique_ptr<PipeConnection>> Accept(const base::Context& ctx) = 0;
  virtual const std::string& Path() const = 0;
};

// Listens at `path`. The directory is made private to the current user
// first (created 0700, or tightened; another user's directory fails). A
// socket left at the path by a listener that is gone is removed; a live
// listener there, or anything that is not a socket, fails the call. A path
// longer than the system's limit for socket addresses fails with a clear
// error. The listener removes its socket when it is destroyed (only the
// one it made).
base::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& path);

// The longest pipe path ListenPipe and ConnectPipe accept, in bytes.
std::size_t MaxPipePathBytes();

// Connects to the listener at `path` (component programs, tests, benchmarks).
base::Result<std::unique_ptr<PipeConnection>> ConnectPipe(const std::string& path);

}  // namespace os
