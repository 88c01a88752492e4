#pragma once
// Test helpers of the pipe: an in-process component end of the pipe that
// speaks the frames and messages directly, for the tests of the pipe server
// and of the code built on it. Not part of the agent.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <source_location>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/raw_json.h"
#include "ipc/frame.h"
#include "ipc/logger.h"
#include "ipc/message.h"
#include "ipc/server.h"
#include "ipc/vocabulary.h"
#include "models/codec.h"
#include "os/local_pipe.h"

namespace ipc::testing {

class PipeClient {
 public:
  static base::Result<std::unique_ptr<PipeClient>> Connect(const std::string& path) {
    auto c = QV_TRY(os::ConnectPipe(path));
    return std::unique_ptr<PipeClient>(new PipeClient(std::move(c)));
  }

  // Sends one frame holding `body` as it is.
  base::Status SendBody(std::string_view body) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    return WriteFrame([&](std::string_view b) { return conn_->Write(b, deadline); }, body);
  }
  // Sends raw bytes (a broken header, say).
  base::Status SendRaw(std::string_view bytes) {
    return conn_->Write(bytes, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  base::Status Send(const Message& m) { return SendBody(EncodeMessage(m)); }
  // A new message of `type` from `source`; returns its ID.
  base::Result<std::string> Send(std::string_view type, std::string_view source, base::RawJson data = {}) {
    Message m = QV_TRY(NewMessage(type, source, "", std::move(data)));
    QV_CHECK(Send(m));
    return m.id;
  }

  // Registers and waits for the answer (its ipc::Response).
  base::Result<Response> Register(std::string_view name, std::vector<std::string> types = {}, std::int64_t pid = 0,
                                  std::string_view version = "1.0.0-test") {
    RegisterRequest req{std::string(name), std::string(version), pid, std::move(types)};
    Message m = QV_TRY(NewMessageWith(kTypeRegister, name, "", req));
    QV_CHECK(Send(m));
    Message answer = QV_TRY(Read());
    if (answer.type != kTypeResponse || answer.id != m.id) {
      return base::Failf("unexpected answer to the registration: {} {}", answer.type, answer.id);
    }
    return models::Decode<Response>(answer.data.text());
  }

  // The next frame's body, waiting at most `limit`; ErrEndOfStream once the
  // agent closed the connection, os::ErrPipeTimeout after the limit.
  base::Result<std::string> ReadBody(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    return reader_.ReadFrame();
  }
  // The next message, as ReadBody.
  base::Result<Message> Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string body = QV_TRY(ReadBody(limit));
    return ParseMessage(body);
  }
  // The next message of `type`, skipping others.
  base::Result<Message> ReadType(std::string_view type, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Fail(os::ErrPipeTimeout);
      Message m = QV_TRY(Read(left));
      if (m.type == type) return m;
    }
  }
  // True when the agent closes the connection within `limit` (whatever it
  // sends before).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto body = ReadBody(left);
      if (!body) return !body.error().Is(os::ErrPipeTimeout);
    }
  }

  // Answers one request (a health check) with `type` and `data`.
  base::Status Reply(const Message& request, std::string_view type, base::RawJson data) {
    Message m = QV_TRY(NewMessage(type, request.target, "", std::move(data)));
    m.id = request.id;
    return Send(m);
  }

  os::PipeConnection& Connection() { return *conn_; }
  void Close() { conn_->Close(); }

 private:
  explicit PipeClient(std::unique_ptr<os::PipeConnection> conn)
      : conn_(std::move(conn)),
        reader_([this](std::span<char> buf) { return conn_->Read(buf, deadline_); }) {}

  std::unique_ptr<os::PipeConnection> conn_;
  std::chrono::steady_clock::time_point deadline_{};
  FrameReader reader_;
};

// Every line the server logs, with its level.
class CaptureLogger final : public Logger {
 public:
  void Debug(std::string_view m, const std::source_location&) override { Add("DEBUG", m); }
  void Error(std::string_view m, const std::source_location&) override { Add("ERROR", m); }
  void Info(std::string_view m, const std::source_location&) override { Add("INFO", m); }
  void Warn(std::string_view m, const std::source_location&) override { Add("WARN", m); }

  // Lines holding `part`.
  int Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void Add(std::string_view level, std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + " " + std::string(m));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Messages the server handed on, in order.
class Inbox {
 public:
  MessageHandler Handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu_);
      messages_.push_back(m);
      cv_.notify_all();
      return base::Status();
    };
  }
  // The first message of `type` (waits a bounded time).
  std::optional<Message> Wait(std::string_view type, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<Message> found;
    cv_.wait_for(lock, bound, [&] {
      for (const auto& m : messages_) {
        if (m.type == type) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Message> All() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace ipc::testing
