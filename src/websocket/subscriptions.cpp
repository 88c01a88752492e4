/*
 * Keeps a locked table of named entries and runs one pool task per entry, which ticks until that
 * entry ends. A subscribe request becomes an entry in the table, then a posted answer, then a
 * started task, in that order. The table and the task share the entry, so taking it out of the
 * table cannot free it under a running tick. An entry ends by a cleared flag and a cancelled
 * context, and that context also hangs on the client's lifetime. Entries are picked under the lock
 * but ended, and messages posted, after it is released.
 */
#include "websocket/subscriptions.h"

#include <atomic>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/time.h"
#include "logger/logger.h"
#include "metrics/collector.h"
#include "models/subscription.h"

namespace websocket {

// The name and interval are set before the entry is shared and do not change afterwards, so the
// task reads them without the table's lock.
struct Subscriptions::Entry {
  std::string name;
  std::chrono::seconds interval{};
  // Ends when the subscription ends (replaced, unsubscribed, connection
  // lost) or the client closes: the task wakes at once.
  base::Context ctx;
  base::CancelFunc cancel;
  // Atomic because it is cleared on the thread that ends the subscription while the task reads it.
  std::atomic<bool> active{true};

  // Clears the flag before cancelling, so a task woken by the cancel already finds it false. It
  // can run twice for one entry: StopAll leaves ended entries in the table, and a later Clear,
  // replacement or destruction ends them again.
  void End() {
    active = false;
    cancel();
  }
};

namespace {

// An outside name as a log line shows it.
std::string_view Clip(std::string_view s) { return s.substr(0, 64); }

constexpr std::string_view kErrorNotText = "subscription name must be a text";

}  // namespace

// Subscribe calls shared_from_this, so the object must be owned by a shared_ptr. The constructor
// is private and out of reach of make_shared, hence the plain new.
std::shared_ptr<Subscriptions> Subscriptions::New(std::shared_ptr<Sender> sender,
                                                  std::shared_ptr<metrics::Collector> collector,
                                                  SubscriptionOptions options, std::shared_ptr<TaskPool> pool) {
  if (!pool) pool = std::make_shared<TaskPool>("ws-subscription");
  return std::shared_ptr<Subscriptions>(
      new Subscriptions(std::move(sender), std::move(collector), options, std::move(pool)));
}

Subscriptions::Subscriptions(std::shared_ptr<Sender> sender, std::shared_ptr<metrics::Collector> collector,
                             SubscriptionOptions options, std::shared_ptr<TaskPool> pool)
    : sender_(std::move(sender)),
      collector_(std::move(collector)),
      options_(options),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      sleeper_(options.sleeper ? *options.sleeper : base::RealSleeper()),
      pool_(std::move(pool)) {}

// Each running task holds a shared pointer to the table, so none is still in Run here and the
// table is read without the lock.
Subscriptions::~Subscriptions() {
  for (auto& [name, entry] : table_) entry->End();
}

std::chrono::seconds Subscriptions::EffectiveInterval(std::optional<double> requested) const {
  // NaN compares false with both bounds below and would reach the integer cast, so it takes the
  // default like a missing value.
  if (!requested || std::isnan(*requested)) return options_.default_interval;
  const double v = *requested;
  // Compared as floating point first: a huge value never reaches an integer.
  if (v >= static_cast<double>(options_.max_interval.count())) return options_.max_interval;
  // With the default options 4.99 gives 5 here, while 7.9 passes both bounds and is cut to 7. Huge
  // negative values also stop here, so the cast sees only numbers between the bounds.
  if (v <= static_cast<double>(options_.min_interval.count())) return options_.min_interval;
  return std::max(options_.min_interval, std::chrono::seconds(static_cast<std::int64_t>(std::trunc(v))));
}

// Leaves the subscription name and interval of the response at their defaults; only the message
// tells what was refused.
void Subscriptions::SendError(std::string_view message) {
  models::SubscriptionResponse r;
  r.type = models::kSubscriptionResponseType;
  r.status = models::kSubscriptionError;
  r.message = message;
  sender_->Post(models::Encode(r));
}

void Subscriptions::Subscribe(const SubscriptionRequest& request) {
  if (!request.name) {
    logger::Warnf("subscribe request without a subscription name");
    SendError(kErrorNotText);
    return;
  }
  const std::string& name = *request.name;
  if (name.size() > options_.max_name_bytes) {
    logger::Warnf("subscribe request with a name of {} bytes refused", name.size());
    SendError(fmt::format("subscription name longer than {} bytes", options_.max_name_bytes));
    return;
  }
  const std::chrono::seconds interval = EffectiveInterval(request.interval_seconds);
  logger::Infof("subscribe to {} every {}s", name, interval.count());

  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->interval = interval;
  // Derived from the client's lifetime, so closing the client ends the task even when nobody calls
  // End.
  std::tie(entry->ctx, entry->cancel) = base::WithCancel(sender_->Lifetime());
  std::shared_ptr<Entry> replaced;
  bool full = false;
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(name);
    // A held name is looked up before the limit is checked, so with 32 of 32 held a repeated name
    // is still replaced and only a new one is refused.
    if (it != table_.end()) {
      replaced = std::exchange(it->second, entry);
    } else if (table_.size() >= options_.max_subscriptions) {
      full = true;
    } else {
      table_.emplace(name, entry);
    }
  }
  if (full) {
    entry->End();
    logger::Warnf("subscribe to {} refused: {} subscriptions held", name, options_.max_subscriptions);
    SendError(fmt::format("at most {} subscriptions", options_.max_subscriptions));
    return;
  }
  if (replaced) replaced->End();  // its task wakes and ends now

  // Posted before the task starts, so the answer is queued ahead of this subscription's first
  // heartbeat.
  models::SubscriptionResponse r{std::string(models::kSubscriptionResponseType), name,
                                 std::string(models::kSubscriptionSubscribed), interval.count(),
                                 fmt::format("subscribed to {} every {}s", name, interval.count())};
  sender_->Post(models::Encode(r));

  // Counted before the start, so WaitForTasks cannot see zero while the task is still waiting to
  // run. Done takes the count back on whichever way Run is left.
  tasks_.Add();
  pool_->Start([self = shared_from_this(), entry] {
    struct Done {
      base::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{self->tasks_};
    self->Run(entry);
  });
  logger::Infof("subscription {} started", name);
}

void Subscriptions::Unsubscribe(const SubscriptionRequest& request) {
  if (!request.name) {
    logger::Warnf("unsubscribe request without a subscription name");
    SendError(kErrorNotText);
    return;
  }
  const std::string& name = *request.name;
  logger::Infof("unsubscribe from {}", Clip(name));
  std::shared_ptr<Entry> gone;
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(name);
    // Only a missing name goes unanswered; an entry already stopped by StopAll is still removed
    // and answered.
    if (it == table_.end()) return;
    gone = std::move(it->second);
    table_.erase(it);
  }
  gone->End();
  models::SubscriptionResponse r{std::string(models::kSubscriptionResponseType), name,
                                 std::string(models::kSubscriptionUnsubscribed), 0,
                                 fmt::format("unsubscribed from {}", name)};
  sender_->Post(models::Encode(r));
}

void Subscriptions::Clear() {
  std::map<std::string, std::shared_ptr<Entry>> old;
  {
    std::lock_guard lk(mu_);
    old.swap(table_);
  }
  for (auto& [name, entry] : old) entry->End();
  if (!old.empty()) logger::Infof("{} subscription(s) ended with the connection", old.size());
}

// Copies the pointers because the entries stay in the table; the copies keep them alive if the
// reader task replaces or removes one meanwhile.
void Subscriptions::StopAll() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    for (auto& [name, entry] : table_) entries.push_back(entry);
  }
  for (auto& entry : entries) entry->End();
}

std::map<std::string, std::chrono::seconds> Subscriptions::Snapshot() const {
  std::map<std::string, std::chrono::seconds> out;
  std::lock_guard lk(mu_);
  for (const auto& [name, entry] : table_) out.emplace(name, entry->interval);
  return out;
}

void Subscriptions::Run(std::shared_ptr<Entry> entry) {
  // A ticker: ticks one interval apart from the subscription on, the first
  // one interval after it; a tick missed by more than an interval is skipped.
  auto next = clock_.Monotonic() + entry->interval;
  for (;;) {
    const auto wait = next - clock_.Monotonic();
    if (wait > std::chrono::nanoseconds::zero() && !sleeper_.Sleep(entry->ctx, wait)) return;
    // Checked again because a late tick skips the sleep, and because the subscription may end just
    // as the sleep runs out.
    if (entry->ctx.Done() || !entry->active) return;
    if (entry->name == kHeartbeatSubscription) {
      logger::Debugf("heartbeat tick");
      SendHeartbeat();
    } else {
      logger::Warnf("subscription {} has nothing to send", entry->name);
    }
    next += entry->interval;
    const auto now = clock_.Monotonic();
    // With a 10 s interval and a tick due at 10, work done by 12 leaves the next at 20; work done
    // at 23 moves it to 33, with no burst to catch up.
    if (next <= now) next = now + entry->interval;
  }
}

void Subscriptions::SendHeartbeat() {
  std::string id(kUnknownIdentity);
  std::string host(kUnknownIdentity);
  if (collector_ && collector_->PlatformPtr()) {
    auto& platform = collector_->Platform();
    // The UUID and host name are read separately, so one failing does not cost the other. An empty
    // value also leaves the default, but only an error is logged.
    if (auto uuid = platform.GetUUID(base::Context::Background()); uuid && !uuid->empty()) {
      id = *uuid;
    } else if (!uuid) {
      logger::Debugf("heartbeat without the agent UUID: {}", uuid.error());
    }
    if (auto name = platform.GetHostname(base::Context::Background()); name && !name->empty()) {
      host = *name;
    } else if (!name) {
      logger::Debugf("heartbeat without the host name: {}", name.error());
    }
  }
  // One reading of the wall clock fills both time fields, so they are equal; the ticker itself
  // runs on monotonic time.
  const base::Time now = base::Time::FromSystem(clock_.Now());
  models::HeartbeatMessage hb;
  hb.type = kHeartbeatSubscription;
  hb.subscription = kHeartbeatSubscription;
  hb.data = models::AgentInfo{std::move(id), std::move(host), now, "online", true};
  hb.timestamp = now;
  sender_->Post(models::Encode(hb));
}

}  // namespace websocket
