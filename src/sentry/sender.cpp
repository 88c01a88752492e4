/*
 * Delivers queued envelopes over HTTP from one background thread. Enqueue numbers each accepted
 * envelope, Loop takes them in that order and Send posts one and counts the outcome; handled_
 * follows the sequence numbers, which is what Flush waits on. Server replies set time limits per
 * category, checked both when an envelope is queued and when it is taken out. One mutex guards
 * queue, limits and counters, and it is released during the transfer so callers don't wait on the
 * network.
 */
#include "sentry/sender.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <vector>

#include "base/task.h"

namespace sentry {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultRetryAfter{60};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The pieces are views into s, so the text behind it must outlive them. Empty pieces are kept:
// "60::key" gives "60", "" and "key", and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s = s.substr(p + 1);
  }
  return out;
}

// Seconds from a Retry-After header or a rate-limit entry; the default when unreadable.
std::chrono::seconds ParseSeconds(std::string_view text) {
  text = Trim(text);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p == text.data() || v < 0) return kDefaultRetryAfter;
  // Adding 0.999 before the cut rounds fractions up, so a wait isn't ended early: 2.1 becomes
  // 3.099 and then 3, while 60 stays 60.
  return std::chrono::seconds(static_cast<long long>(v + 0.999));
}

// First header of that name, compared without case.
std::string HeaderValue(const httpclient::Response& resp, std::string_view name) {
  for (const auto& [k, v] : resp.headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

}  // namespace

Sender::Sender(SenderConfig cfg) : cfg_(std::move(cfg)) {
  // The context must exist before the thread starts, since Send derives its deadline from it.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  thread_ = base::StartTask("sentry-send", [this] { Loop(); });
}

Sender::~Sender() { Close(); }

bool Sender::Enqueue(std::string category, std::string envelope) {
  std::lock_guard lk(mu_);
  // A refused envelope gets no sequence number, so Flush never waits for it.
  if (closed_ || queue_.size() >= cfg_.queue_size || Limited(category, SteadyClock::now())) {
    ++stats_.dropped;
    return false;
  }
  queue_.push_back(Item{next_seq_++, std::move(category), std::move(envelope)});
  cv_.notify_all();
  return true;
}

bool Sender::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // With nothing queued so far the target is 0 and the wait ends at once. After Close the second
  // test tells finished work from abandoned work.
  const std::uint64_t target = next_seq_ - 1;
  return cv_.wait_for(lk, limit, [&] { return handled_ >= target || closed_; }) && handled_ >= target;
}

void Sender::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  // Cancelling before the join aborts a transfer in progress; otherwise the join could last until
  // the send timeout. call_once lets the destructor call Close again.
  cancel_();
  std::call_once(join_once_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

Sender::Stats Sender::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void Sender::Loop() {
  for (;;) {
    Item item;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // A limit may have arrived while this envelope waited. Dropping it still advances handled_,
      // or a Flush waiting for it would time out.
      if (Limited(item.category, SteadyClock::now())) {
        ++stats_.dropped;
        handled_ = item.seq;
        cv_.notify_all();
        continue;
      }
    }
    Send(item);  // no lock held while sending
    std::lock_guard lk(mu_);
    handled_ = item.seq;
    cv_.notify_all();
  }
}

void Sender::Send(const Item& item) {
  httpclient::Request req;
  req.method = "POST";
  req.url = cfg_.url;
  req.headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth", cfg_.auth_header},
      {"User-Agent", cfg_.user_agent},
  };
  req.body = item.body;
  req.timeout = cfg_.send_timeout;
  req.connect_timeout = std::min(cfg_.connect_timeout, cfg_.send_timeout);
  req.max_body_bytes = 64 << 10;
  // Derived from ctx_, so the transfer ends at the timeout or when Close cancels, whichever comes
  // first.
  auto [ctx, cancel] = base::WithTimeout(ctx_, cfg_.send_timeout);
  auto resp = cfg_.transport->Do(ctx, req);
  cancel();
  std::lock_guard lk(mu_);
  if (!resp) {
    ++stats_.failed;
    return;
  }
  UpdateLimits(*resp);
  if (resp->status >= 200 && resp->status < 300) {
    ++stats_.sent;
  } else {
    ++stats_.failed;
  }
}

bool Sender::Limited(const std::string& category, SteadyClock::time_point now) const {
  for (const auto& key : {std::string(), category}) {
    auto it = limits_.find(key);
    if (it != limits_.end() && it->second > now) return true;
  }
  return false;
}

// X-Sentry-Rate-Limits: "60:transaction:key, 2700:default;error;security:organization"
// (an empty category list limits everything); otherwise a 429 with Retry-After.
void Sender::UpdateLimits(const httpclient::Response& resp) {
  const auto now = SteadyClock::now();
  auto set = [&](const std::string& category, std::chrono::seconds d) {
    auto until = now + d;
    auto& slot = limits_[category];
    // A later answer can extend a limit but not shorten it.
    slot = std::max(slot, until);
  };
  std::string header = HeaderValue(resp, "X-Sentry-Rate-Limits");
  if (!header.empty()) {
    for (auto entry : Split(header, ',')) {
      // "2700:default;error;security:organization" sets 2700 seconds for error and security; the
      // third field isn't read.
      auto fields = Split(Trim(entry), ':');
      if (fields.empty() || Trim(fields[0]).empty()) continue;
      auto d = ParseSeconds(fields[0]);
      std::string_view cats = fields.size() > 1 ? Trim(fields[1]) : std::string_view();
      if (cats.empty()) {
        set("", d);
        continue;
      }
      for (auto c : Split(cats, ';')) {
        c = Trim(c);
        if (c == "default") c = "error";
        if (!c.empty()) set(std::string(c), d);
      }
    }
    // When this header is present Retry-After is ignored, even on a 429.
    return;
  }
  if (resp.status == 429) {
    std::string ra = HeaderValue(resp, "Retry-After");
    set("", ra.empty() ? kDefaultRetryAfter : ParseSeconds(ra));
  }
}

}  // namespace sentry
