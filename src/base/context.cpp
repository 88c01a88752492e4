/*
 * Keeps a tree of context nodes in which a child holds its parent strongly and the parent lists
 * its children weakly, so no cycle keeps a node alive. Ending a node marks it done, wakes its
 * waiters, runs its callbacks and then ends its children in turn. One detached thread sleeps until
 * the earliest queued deadline and ends that node through the same path. Where both are needed,
 * the timer's mutex is taken before a node's, and callbacks run with neither held.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "os/wakeup.h"

namespace base {

// Compared by node identity through Error::Is, not by text, so Cancel must pass on copies of this
// object.
const Error ErrCanceled{"context canceled"};
const Error ErrDeadlineExceeded{"context deadline exceeded"};

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  bool never_done = false;  // the background root

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;  // effective (min with parent)
  const ContextKey* key = nullptr;
  std::any value;
  std::vector<std::weak_ptr<ContextNode>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  mutable int efd = -1;
  bool timer_armed = false;
  // Meaningful only while timer_armed is true; both change together under the timer's mutex and
  // this node's.
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextNode>>::iterator timer_it;

  ~ContextNode() {
    os::CloseWakeup(efd);
  }
  void Cancel(const Error& e);
};

namespace {

// One thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }

  // Tests `done` and sets timer_armed under one hold of the node's lock. A racing Cancel therefore
  // either sees the timer armed and removes it, or has already finished the node, and nothing is
  // queued.
  void Arm(const std::shared_ptr<ContextNode>& node, Context::Clock::time_point when) {
    std::lock_guard lk(mu_);
    {
      std::lock_guard nl(node->mu);
      if (node->done) return;
      node->timer_it = queue_.emplace(when, node);
      node->timer_armed = true;
    }
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The new deadline may be earlier than the one the loop is waiting for, so wake it to look at
    // the front again.
    cv_.notify_one();
  }

  void Disarm(ContextNode* node) {
    std::lock_guard lk(mu_);
    std::lock_guard nl(node->mu);
    // Checked again here because the loop may have taken the entry out after Cancel read the flag,
    // which leaves timer_it dangling.
    if (node->timer_armed) {
      queue_.erase(node->timer_it);
      node->timer_armed = false;
    }
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      auto now = Context::Clock::now();
      if (it->first > now) {
        // A copy: the entry may be erased while the lock is released.
        const auto when = it->first;
        cv_.wait_until(lk, when);
        continue;
      }
      // The queue holds nodes weakly, so the entry of a context that has since been destroyed
      // yields null and is simply dropped.
      std::shared_ptr<ContextNode> node = it->second.lock();
      if (node) {
        std::lock_guard nl(node->mu);
        node->timer_armed = false;
      }
      queue_.erase(it);
      if (node) {
        // Cancel runs callbacks and may disarm the timers of child nodes, and both can need mu_;
        // holding it here would deadlock.
        lk.unlock();
        node->Cancel(ErrDeadlineExceeded);
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextNode>> queue_;
};

std::shared_ptr<ContextNode> BackgroundNode() {
  static std::shared_ptr<ContextNode> n = [] {
    auto b = std::make_shared<ContextNode>();
    b->never_done = true;
    return b;
  }();
  return n;
}

void Signal(int efd) { os::SignalWakeup(efd); }

// Links `child` under `parent`; cancels it at once when the parent is done.
void Attach(const std::shared_ptr<ContextNode>& parent, const std::shared_ptr<ContextNode>& child) {
  child->parent = parent;
  if (parent->never_done) return;
  std::optional<Error> parent_err;
  {
    // Reading `done` and joining the list form one step: a Cancel of the parent either finds the
    // child in the list or is seen here, and its error is handed on below.
    std::lock_guard lk(parent->mu);
    child->deadline = parent->deadline;
    if (parent->done) {
      parent_err = parent->err;
    } else {
      auto& ch = parent->children;
      // From 16 entries on, each attach first drops dead or finished children, so a long-lived
      // parent does not collect them. With 16 entries of which 10 are finished, 6 stay and the new
      // child makes 7.
      if (ch.size() >= 16) {
        std::erase_if(ch, [](const std::weak_ptr<ContextNode>& w) {
          auto s = w.lock();
          if (!s) return true;
          std::lock_guard cl(s->mu);
          return s->done;
        });
      }
      ch.push_back(child);
    }
  }
  if (parent_err) child->Cancel(*parent_err);
}

}  // namespace

void ContextNode::Cancel(const Error& e) {
  std::vector<std::weak_ptr<ContextNode>> kids;
  std::map<std::uint64_t, std::function<void()>> cbs;
  bool armed;
  {
    std::lock_guard lk(mu);
    // The first end wins: a cancel after the deadline passed leaves ErrDeadlineExceeded in place.
    if (done) return;
    armed = timer_armed;
    done = true;
    err = e;
    // Children and callbacks are moved out so that they can run unlocked; a callback may call
    // Done() or Err() on this same context, which takes `mu`.
    kids.swap(children);
    cbs.swap(callbacks);
    Signal(efd);
  }
  cv.notify_all();
  if (armed) DeadlineTimer::Get().Disarm(this);
  for (auto& [id, fn] : cbs) fn();
  for (auto& w : kids) {
    if (auto k = w.lock()) k->Cancel(e);
  }
}

Context::Context() : node_(BackgroundNode()) {}

bool Context::Done() const {
  if (node_->never_done) return false;
  std::lock_guard lk(node_->mu);
  return node_->done;
}

std::optional<Error> Context::Err() const {
  if (node_->never_done) return std::nullopt;
  std::lock_guard lk(node_->mu);
  return node_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (node_->never_done) return std::nullopt;
  std::lock_guard lk(node_->mu);
  return node_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left.count() < 0 ? std::chrono::nanoseconds(0)
                          : std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (node_->never_done) {
    // Nothing ever ends or notifies this node, so a plain sleep is enough.
    if (d.count() > 0) std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(node_->mu);
  return node_->cv.wait_for(lk, d, [&] { return node_->done; });
}

void Context::Wait() const {
  if (node_->never_done) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(node_->mu);
  node_->cv.wait(lk, [&] { return node_->done; });
}

const std::any* Context::Value(const ContextKey& key) const {
  // Walks towards the root, so the nearest value wins over an ancestor's under the same key. No
  // lock is needed because key, value and parent are set before the node is shared.
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

// An id of 0 marks an empty handle (real ids start at 1), so the moved-from object unregisters
// nothing.
Context::Callback::Callback(Callback&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) { o.id_ = 0; }

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() { reset(); }

void Context::Callback::reset() {
  if (id_ == 0) return;
  if (auto n = node_.lock()) {
    std::lock_guard lk(n->mu);
    n->callbacks.erase(id_);
  }
  id_ = 0;
  node_.reset();
}

Context::Callback Context::OnDone(std::function<void()> fn) const {
  Callback cb;
  if (node_->never_done) return cb;
  {
    std::lock_guard lk(node_->mu);
    if (!node_->done) {
      cb.id_ = node_->next_id++;
      cb.node_ = node_;
      node_->callbacks.emplace(cb.id_, std::move(fn));
      return cb;
    }
  }
  // Already done: Cancel has emptied the map and will not look again, so run it here, after the
  // lock is released.
  fn();
  return cb;
}

int Context::WaitFd() const {
  std::lock_guard lk(node_->mu);
  if (node_->efd < 0) {
    node_->efd = os::NewWakeupHandle();
    // Cancel ran before the handle existed, so its signal has to be given now or a poll on it
    // would not wake.
    if (node_->done) Signal(node_->efd);
  }
  return node_->efd;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<ContextNode>();
  Attach(parent.node_, child);
  // The cancel function does not keep the child alive; once the last reference is gone, calling it
  // does nothing.
  std::weak_ptr<ContextNode> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto child = std::make_shared<ContextNode>();
  Attach(parent.node_, child);
  bool arm = false;
  {
    std::lock_guard lk(child->mu);
    // Only a deadline earlier than the inherited one needs a timer. With a parent ending in 5 s
    // and a child asked for 10 s, the child keeps 5 s and ends through its parent.
    if (!child->deadline || deadline < *child->deadline) {
      child->deadline = deadline;
      arm = !child->done;
    }
  }
  if (arm) {
    // A deadline already reached, such as a timeout of 0, ends the child on this thread, so the
    // caller gets a context that is done.
    if (deadline <= Context::Clock::now()) {
      child->Cancel(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Arm(child, deadline);
    }
  }
  std::weak_ptr<ContextNode> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, const ContextKey& key, std::any value) {
  auto child = std::make_shared<ContextNode>();
  child->key = &key;
  child->value = std::move(value);
  if (parent.node_->never_done) {
    child->parent = parent.node_;
    child->never_done = true;  // nothing can cancel it either
    return Context(child);
  }
  Attach(parent.node_, child);
  return Context(child);
}

bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }

}  // namespace base
