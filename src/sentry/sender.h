#pragma once
// Background delivery of envelopes: a bounded queue drained by one task.
// Enqueue never blocks (a full queue drops the envelope); Flush waits at
// most its limit, whatever the server does.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "httpclient/httpclient.h"

namespace sentry {

struct SenderConfig {
  std::shared_ptr<httpclient::Transport> transport;
  std::string url;          // envelope endpoint
  std::string auth_header;  // X-Sentry-Auth value
  std::string user_agent;
  std::size_t queue_size = 30;
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

class Sender {
 public:
  explicit Sender(SenderConfig cfg);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues one envelope of `category` ("error", "transaction"); false when
  // it was dropped (queue full, closed, or the category is rate-limited).
  bool Enqueue(std::string category, std::string envelope);
  // Waits until every envelope queued before the call was handled (sent,
  // refused or failed) or `limit` passed; true in the first case.
  bool Flush(std::chrono::milliseconds limit);
  // Stops the task: an envelope being sent is aborted, queued ones are dropped.
  void Close();

  struct Stats {
    std::uint64_t sent = 0;     // answered by the server with 2xx
    std::uint64_t failed = 0;   // transfer failure or other status
    std::uint64_t dropped = 0;  // queue full or rate-limited
  };
  Stats stats() const;

 private:
  struct Item {
    std::uint64_t seq;
    std::string category;
    std::string body;
  };
  void Loop();
  void Send(const Item& item);
  bool Limited(const std::string& category, std::chrono::steady_clock::time_point now) const;
  void UpdateLimits(const httpclient::Response& resp);

  const SenderConfig cfg_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::uint64_t next_seq_ = 1;   // sequence number of the next queued envelope
  std::uint64_t handled_ = 0;    // every envelope with seq <= handled_ is done
  bool closed_ = false;
  // Category ("" = all) -> time until which envelopes of it are dropped.
  std::map<std::string, std::chrono::steady_clock::time_point> limits_;
  Stats stats_;
  std::once_flag join_once_;
  std::thread thread_;
};

}  // namespace sentry
