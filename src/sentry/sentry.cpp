/*
 * Turns errors, panics and trace spans into JSON events and hands them to a background sender.
 * Init publishes a client in one process-wide hub; a capture copies the client pointer and the
 * scope under the hub's lock and builds its event outside it, so a concurrent Close can't free the
 * client beneath it. Spans travel in the context: finished children gather in a recorder shared
 * with their transaction, and finishing the transaction sends them together. Without a client,
 * captures are discarded and a start function that finds no parent returns an empty span, whose
 * methods do nothing.
 */
#include "sentry/sentry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "base/task.h"
#include "base/time.h"
#include "logger/logger.h"
#include "os/stacktrace.h"
#include "sentry/dsn.h"
#include "sentry/envelope.h"
#include "sentry/sender.h"


namespace sentry {
namespace {

using base::Json;

// Built-in DSN of this build; empty: reporting off unless QUORVEL_SENTRY_DSN is set.
constexpr char kBuiltInDSN[] = "";

constexpr char kHTTPSpanOp[] = "http.client";
constexpr char kContextName[] = "agent";
constexpr char kStackExtraKey[] = "stacktrace";
// Children that finish after the recorder holds this many are left out; the transaction is still
// sent.
constexpr std::size_t kMaxSpansPerTransaction = 1000;
// Counted from the reported error inwards, so in a longer chain it is the innermost causes that
// are cut.
constexpr int kMaxErrorDepth = 10;

const base::ContextKey kSpanKey{"sentry.span"};

template <class... Args>
void DebugLog(bool on, fmt::format_string<Args...> f, Args&&... args) {
  // The message is formatted only when debugging is on, though the arguments are evaluated either
  // way.
  if (on) logger::Debugf("error reporting: {}", fmt::format(f, std::forward<Args>(args)...));
}

// Filled in completely by Init before it is published and not changed afterwards, which is why its
// fields are read without the hub's lock; the sender does its own locking.
struct Client {
  Options opts;
  DSN dsn;
  double sample_rate = 0.1;
  std::unique_ptr<Sender> sender;
};

// Copied whole for each report, so tags added for one report don't reach the next.
struct Scope {
  Tags tags;
  Json contexts = Json::object();
  std::deque<Json> breadcrumbs;
};

// The process-wide hub: the client and its scope. Never destroyed, so tasks
// that still report while the process exits find it intact.
struct Hub {
  // Guards the client pointer and the scope together, so that a report never pairs one client with
  // the scope of another.
  std::mutex mu;
  std::shared_ptr<Client> client;
  Scope scope;
};
Hub& TheHub() {
  static Hub* hub = new Hub();
  return *hub;
}

// Returns a shared pointer so the caller's client stays alive even if Init or Close replaces it
// meanwhile.
std::shared_ptr<Client> CurrentClient() {
  Hub& h = TheHub();
  std::lock_guard lk(h.mu);
  return h.client;
}

// The client and a copy of the process-wide scope (the "cloned hub").
std::pair<std::shared_ptr<Client>, Scope> CloneHub() {
  Hub& h = TheHub();
  std::lock_guard lk(h.mu);
  if (!h.client) return {nullptr, Scope{}};
  return {h.client, h.scope};
}

std::string RandomHex(std::size_t bytes) {
  // One generator per thread needs no lock.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  while (out.size() < bytes * 2) {
    std::uint64_t v = rng();
    // Each draw yields up to 16 digits, lowest four bits first: 8 bytes need one draw, 16 bytes
    // need two.
    for (int i = 0; i < 16 && out.size() < bytes * 2; ++i, v >>= 4) out.push_back(kHex[v & 0xf]);
  }
  return out;
}

bool SampleTransaction(double rate) {
  if (rate >= 1) return true;
  // Written as a negation so that NaN, which fails both comparisons, also means no sampling.
  if (!(rate > 0)) return false;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The draw lies in [0, 1), so a rate of 0.1 keeps about one transaction in ten.
  return std::uniform_real_distribution<double>(0, 1)(rng) < rate;
}

std::string Timestamp(const base::Time& t) { return t.UTC().FormatRFC3339Nano(); }

std::string EnvironmentOf(const Options& o) { return o.environment.empty() ? kDefaultEnvironment : o.environment; }

// Fields every event carries.
Json BaseEvent(const Client& c, const Scope& scope, std::string_view level) {
  Json ev = Json::object();
  ev["event_id"] = RandomHex(16);
  ev["timestamp"] = Timestamp(base::Time::Now());
  ev["platform"] = "native";
  ev["level"] = level;
  ev["environment"] = EnvironmentOf(c.opts);
  base::SetOmitEmpty(ev, "release", c.opts.release);
  base::SetOmitEmpty(ev, "server_name", c.opts.server_name);
  ev["tags"] = Json::object();
  // The scope passed in is the caller's copy with the report's own tags already merged over the
  // process-wide ones.
  for (const auto& [k, v] : scope.tags) ev["tags"][k] = v;
  ev["contexts"] = scope.contexts;
  ev["sdk"] = SdkInfo();
  return ev;
}

// Adds the component tag unless the report carries one of its own.
void BeforeSend(Json& ev, const Options& o) {
  if (o.component.empty()) return;
  auto& tags = ev["tags"];
  if (!tags.contains(kTagComponent)) tags[kTagComponent] = o.component;
}

// Walks from the reported error along its causes, then writes the chain in reverse. An error
// wrapping an errno gives two values: the errno first, then the wrapper, which alone carries the
// mechanism. Messages are masked here, so callers pass errors as they are.
Json ExceptionValues(const base::Error& err, bool handled) {
  std::vector<const base::Error*> chain;
  for (const base::Error* e = &err; e && static_cast<int>(chain.size()) < kMaxErrorDepth; e = e->cause()) {
    chain.push_back(e);
  }
  Json values = Json::array();
  // Innermost cause first, the reported error last.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Only an error without a cause can be labelled as an errno; one that wraps something is a
    // base::Error whatever As finds.
    Json v = {{"type", (*it)->As<base::Errno>() && !(*it)->cause() ? "base::Errno" : "base::Error"},
              {"value", MaskSecrets((*it)->message())}};
    // True on the last round only, which is the error that was reported.
    if (it + 1 == chain.rend()) v["mechanism"] = {{"type", handled ? "generic" : "panic"}, {"handled", handled}};
    values.push_back(std::move(v));
  }
  return Json{{"values", std::move(values)}};
}

// Common end of error and panic reports. The null trace keeps the trace member out of the envelope
// header, and Enqueue doesn't wait for the network, so the result only says whether the event
// entered the queue.
void Capture(const std::shared_ptr<Client>& c, Json ev) {
  BeforeSend(ev, c->opts);
  std::string id = ev["event_id"].get<std::string>();
  bool queued = c->sender->Enqueue("error", BuildEnvelope(id, "event", ev, Json()));
  DebugLog(c->opts.debug, "event {} {}", id, queued ? "queued" : "dropped");
}

// Adds the breadcrumbs only; tags and contexts were already written by BaseEvent. With no
// breadcrumbs the member is left out.
void AttachScope(Json& ev, const Scope& scope) {
  if (scope.breadcrumbs.empty()) return;
  Json values = Json::array();
  for (const auto& b : scope.breadcrumbs) values.push_back(b);
  ev["breadcrumbs"] = {{"values", std::move(values)}};
}

// Builds the parts that both panic reports share and lets fill add the message or the exception.
// Unlike CaptureError it blocks, for up to panic_flush.
void CapturePanicEvent(const Tags& tags, const std::function<void(Json&)>& fill) {
  auto [client, scope] = CloneHub();
  if (!client) return;
  for (const auto& [k, v] : tags) scope.tags[k] = v;
  Json ev = BaseEvent(*client, scope, "fatal");
  AttachScope(ev, scope);
  ev["extra"] = {{kStackExtraKey, os::CurrentStack(2)}};
  fill(ev);
  Capture(client, std::move(ev));
  // The process may be about to end, so the event gets a bounded time to leave the queue.
  client->sender->Flush(client->opts.panic_flush);
}

// Percent-encoding for baggage values.
std::string BaggageEscape(std::string_view s) {
  std::string out;
  // Taken as unsigned because isalnum is undefined for negative values and the hex form needs a
  // value from 0 to 255. "a b,c" becomes "a%20b%2Cc", so a value can't be mistaken for the commas
  // and equals signs between baggage members.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Codes without a case of their own fall to their range: 302 is ok, 418 gives invalid_argument,
// 502 gives internal_error and 600 gives unknown_error.
std::string_view HTTPSpanStatus(long code) {
  if (code < 400) return "ok";
  switch (code) {
    case 401: return "unauthenticated";
    case 403: return "permission_denied";
    case 404: return "not_found";
    case 409: return "already_exists";
    case 413: return "failed_precondition";
    case 429: return "resource_exhausted";
    case 501: return "unimplemented";
    case 503: return "unavailable";
    case 504: return "deadline_exceeded";
    default: break;
  }
  if (code < 500) return "invalid_argument";
  if (code < 600) return "internal_error";
  return "unknown_error";
}

}  // namespace

// Finished child spans of one transaction.
struct Recorder {
  std::mutex mu;
  // Set when the transaction finishes. A child finishing later is discarded, since the collected
  // spans have already been moved out.
  bool closed = false;
  std::vector<Json> spans;
};

struct Span::State {
  // Fixed at start.
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string op;
  std::string description;
  std::string name;    // transactions only
  std::string source;  // transactions only: "url" or "custom"
  // Decided once for the transaction and inherited by its children, so a trace is recorded as a
  // whole or not at all.
  bool sampled = false;
  bool is_transaction = false;
  base::Time start;
  // One recorder is shared by a transaction and all spans below it, however deeply nested.
  std::shared_ptr<Recorder> recorder;
  std::string baggage;
  Json dsc;  // the trace's dynamic sampling context (envelope header)

  // Guards the fields below. Those above are set before the state is shared and are read without
  // it.
  std::mutex mu;
  std::string status;
  Tags tags;
  Tags data;
  bool finished = false;
};

// Lets the free functions here wrap a state in a Span and reach the state of an existing one. Get
// returns a reference into the span, which must stay alive while it is used.
struct SpanAccess {
  static Span Make(std::shared_ptr<Span::State> s) { return Span(std::move(s)); }
  static const std::shared_ptr<Span::State>& Get(const Span& s) { return s.state_; }
};

namespace {

// Reads only the fixed fields of the state; status, tags and data come as the copies Finish took,
// so no lock is needed.
Json SpanJson(const Span::State& s, const base::Time& end, const std::string& status, const Tags& tags,
              const Tags& data, bool as_trace_context) {
  Json j = {{"trace_id", s.trace_id}, {"span_id", s.span_id}, {"op", s.op}, {"status", status}};
  base::SetOmitEmpty(j, "parent_span_id", s.parent_span_id);
  if (!s.description.empty()) j["description"] = MaskSecrets(s.description);
  // As a trace context the object omits times and tags, because SendTransaction puts those on the
  // event itself.
  if (!as_trace_context) {
    j["start_timestamp"] = Timestamp(s.start);
    j["timestamp"] = Timestamp(end);
    if (!tags.empty()) j["tags"] = tags;
  }
  if (!data.empty()) j["data"] = data;
  return j;
}

// The client and scope are those at the time of finishing, not of starting, so a transaction that
// outlives Close is discarded here.
void SendTransaction(const Span::State& s, const base::Time& end, const std::string& status, const Tags& tags,
                     const Tags& data, std::vector<Json> spans) {
  auto [client, scope] = CloneHub();
  if (!client) return;
  for (const auto& [k, v] : tags) scope.tags[k] = v;
  Json ev = BaseEvent(*client, scope, "info");
  // BaseEvent writes a level for every event; transactions go out without one.
  ev.erase("level");
  ev["type"] = "transaction";
  ev["transaction"] = MaskSecrets(s.name);
  ev["transaction_info"] = {{"source", s.source}};
  ev["start_timestamp"] = Timestamp(s.start);
  // Replaces the time BaseEvent took, so the event spans exactly from the start to the end of the
  // transaction.
  ev["timestamp"] = Timestamp(end);
  ev["contexts"]["trace"] = SpanJson(s, end, status, tags, data, true);
  ev["spans"] = std::move(spans);
  std::string id = ev["event_id"].get<std::string>();
  // The separate category means a limit on errors alone doesn't stop transactions, and the other
  // way round.
  bool queued = client->sender->Enqueue("transaction", BuildEnvelope(id, "transaction", ev, s.dsc));
  DebugLog(client->opts.debug, "transaction {} {}", id, queued ? "queued" : "dropped");
}

// A new transaction (root of a new trace, or continuing `parent`'s trace).
std::shared_ptr<Span::State> NewTransaction(const Client& c, std::string_view name, std::string_view op,
                                            std::string_view source) {
  auto s = std::make_shared<Span::State>();
  // Each call begins a new trace, with 32 hex digits for the trace id and 16 for the span id.
  s->trace_id = RandomHex(16);
  s->span_id = RandomHex(8);
  s->op = std::string(op);
  s->name = std::string(name);
  s->source = std::string(source);
  s->is_transaction = true;
  // Must come before the sampling context and the baggage are built, as both state the decision.
  s->sampled = SampleTransaction(c.sample_rate);
  s->start = base::Time::Now();
  s->recorder = std::make_shared<Recorder>();

  const std::string env = EnvironmentOf(c.opts);
  const std::string rate = fmt::format("{}", c.sample_rate);
  // The same facts are kept in two forms: JSON for the envelope header, and a comma-separated list
  // for outgoing requests and child processes. A field added to one usually belongs in the other.
  s->dsc = {{"trace_id", s->trace_id},
            {"public_key", c.dsn.public_key},
            {"environment", env},
            {"sample_rate", rate},
            {"sampled", s->sampled ? "true" : "false"}};
  std::string bag = "sentry-trace_id=" + s->trace_id + ",sentry-public_key=" + BaggageEscape(c.dsn.public_key);
  if (!c.opts.release.empty()) {
    s->dsc["release"] = c.opts.release;
    bag += ",sentry-release=" + BaggageEscape(c.opts.release);
  }
  bag += ",sentry-environment=" + BaggageEscape(env);
  // A name made from a URL may carry identifiers; it stays out of the baggage.
  if (source != "url") {
    s->dsc["transaction"] = MaskSecrets(name);
    // Masking comes before escaping, because percent signs would hide the patterns that the
    // masking rules look for.
    bag += ",sentry-transaction=" + BaggageEscape(MaskSecrets(name));
  }
  bag += ",sentry-sample_rate=" + BaggageEscape(rate);
  bag += std::string(",sentry-sampled=") + (s->sampled ? "true" : "false");
  s->baggage = std::move(bag);
  return s;
}

// The new span has its own id and start time and takes everything about the trace from its parent.
// is_transaction stays false, which makes Finish hand it to the shared recorder instead of sending
// it.
std::shared_ptr<Span::State> NewChild(const Span::State& parent, std::string_view op, std::string_view description) {
  auto s = std::make_shared<Span::State>();
  s->trace_id = parent.trace_id;
  s->span_id = RandomHex(8);
  s->parent_span_id = parent.span_id;
  s->op = std::string(op);
  s->description = std::string(description);
  s->sampled = parent.sampled;
  s->start = base::Time::Now();
  s->recorder = parent.recorder;
  s->baggage = parent.baggage;
  s->dsc = parent.dsc;
  return s;
}

std::pair<Span, base::Context> Carry(const base::Context& ctx, std::shared_ptr<Span::State> s) {
  Span span = SpanAccess::Make(std::move(s));
  // The returned span and the one in the context share one state, so a tag set through either
  // shows up in the report.
  return {span, base::WithValue(ctx, kSpanKey, span)};
}

}  // namespace

// ---- Span ----

void Span::SetTag(std::string_view key, std::string_view value) const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->tags[std::string(key)] = std::string(value);
}

void Span::SetData(std::string_view key, std::string_view value) const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  // Masked on the way in, so SpanJson can write the data out unchanged.
  state_->data[std::string(key)] = MaskSecrets(value);
}

void Span::SetStatus(std::string_view status) const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  // The last status set before Finish counts; a later one changes the state but is no longer
  // reported.
  state_->status = std::string(status);
}

void Span::SetHTTPStatus(long code) const {
  // For 404 this sets the status "not_found" and the data value "404". Both calls take the state's
  // lock themselves, so it must not be held here.
  SetStatus(HTTPSpanStatus(code));
  SetData("http.response.status_code", fmt::format("{}", code));
}

// Takes a snapshot under the span's lock, then either adds the span to the recorder or, for a
// transaction, empties the recorder and sends it all. The locks are taken one after the other,
// never nested.
void Span::Finish() const {
  if (!state_) return;
  const State& s = *state_;
  std::string status;
  Tags tags, data;
  {
    std::lock_guard lk(state_->mu);
    // Only the first call reports, so copies of a span may each be finished without sending it
    // twice.
    if (state_->finished) return;
    state_->finished = true;
    status = state_->status.empty() ? "ok" : state_->status;
    tags = state_->tags;
    data = state_->data;
  }
  // An unsampled span is still passed on in headers, with its flag at 0, but nothing about it is
  // recorded.
  if (!s.sampled) return;
  const base::Time end = base::Time::Now();
  if (!s.is_transaction) {
    std::lock_guard lk(s.recorder->mu);
    if (!s.recorder->closed && s.recorder->spans.size() < kMaxSpansPerTransaction) {
      s.recorder->spans.push_back(SpanJson(s, end, status, tags, data, false));
    }
    return;
  }
  std::vector<Json> spans;
  {
    std::lock_guard lk(s.recorder->mu);
    // Closing and moving under one lock means a child finishing at this moment is either included
    // or dropped, never added to an emptied list.
    s.recorder->closed = true;
    spans = std::move(s.recorder->spans);
  }
  SendTransaction(s, end, status, tags, data, std::move(spans));
}

std::string Span::TraceID() const { return state_ ? state_->trace_id : std::string(); }
std::string Span::SpanID() const { return state_ ? state_->span_id : std::string(); }
bool Span::Sampled() const { return state_ && state_->sampled; }

std::string Span::TraceHeader() const {
  if (!state_) return {};
  // Joins the ids and the sampling flag with dashes; the flag tells the receiver whether this
  // trace is being recorded.
  return state_->trace_id + "-" + state_->span_id + (state_->sampled ? "-1" : "-0");
}

std::string Span::Baggage() const { return state_ ? state_->baggage : std::string(); }

// ---- package functions ----

std::string DefaultDSN() {
  // A variable that is set but empty also wins over the built-in value; passed to Init, it turns
  // reporting off.
  if (const char* v = std::getenv(kDSNEnvVar)) return v;
  return kBuiltInDSN;
}

base::Status Init(Options options) {
  // Installed before the DSN is looked at, so failed tasks are logged even when reporting is off
  // or the DSN is invalid.
  base::SetPanicHandler([](std::string_view task, std::string_view what) {
    logger::Errorf("task {} failed unexpectedly: {}", task, MaskSecrets(what));
    CapturePanic(what, {{kTagTask, std::string(task)}});
  });

  std::shared_ptr<Client> client;
  if (!options.dsn.empty()) {
    auto dsn = ParseDSN(options.dsn);
    // Returns before the hub is touched, so an earlier client and its scope stay in use.
    if (!dsn) return base::Fail(base::Error::Wrap(dsn.error(), "initialising error reporting failed"));
    if (!options.transport) {
      options.transport = httpclient::NewHTTPClient();
    }
    client = std::make_shared<Client>();
    // Zero counts as unset and gives 0.1; a negative rate is what turns sampling off.
    client->sample_rate = options.traces_sample_rate == 0 ? 0.1 : options.traces_sample_rate;
    SenderConfig sc;
    sc.transport = options.transport;
    sc.url = dsn->EnvelopeURL();
    sc.auth_header = dsn->AuthHeader(SdkClientName());
    sc.user_agent = SdkClientName();
    // A size of 0 would make Enqueue refuse every envelope.
    sc.queue_size = std::max<std::size_t>(options.queue_size, 1);
    sc.send_timeout = options.send_timeout;
    // The sender's settings must be complete by now, because the DSN and the options are moved
    // from here on.
    client->dsn = std::move(*dsn);
    client->opts = std::move(options);
    client->sender = std::make_unique<Sender>(std::move(sc));
  }

  std::shared_ptr<Client> old;
  {
    Hub& h = TheHub();
    std::lock_guard lk(h.mu);
    // With an empty DSN this stores null, which switches reporting off. The scope is reset too, so
    // tags, contexts and breadcrumbs must be set again after each Init.
    old = std::exchange(h.client, client);
    h.scope = Scope{};
  }
  // Done outside the hub's lock because it joins the sender's thread; holding the lock would stall
  // all captures meanwhile.
  if (old) old->sender->Close();
  if (client) DebugLog(client->opts.debug, "client ready, sample rate {}", client->sample_rate);
  return base::Ok();
}

// Envelopes still queued are dropped, so call Flush first if they should go out.
void Close() {
  std::shared_ptr<Client> old;
  {
    Hub& h = TheHub();
    std::lock_guard lk(h.mu);
    old = std::exchange(h.client, nullptr);
    h.scope = Scope{};
  }
  if (old) old->sender->Close();
}

void SetContext(std::string_view name, std::string_view version, std::string_view agent_uuid) {
  Json ctx = {{"name", name}, {"version", version}};
  if (!agent_uuid.empty()) ctx["agent_uuid"] = agent_uuid;
  Hub& h = TheHub();
  std::lock_guard lk(h.mu);
  // Without a client nothing is kept, so this has to follow Init.
  if (!h.client) return;
  h.scope.contexts[kContextName] = std::move(ctx);
}

void SetTag(std::string_view key, std::string_view value) {
  Hub& h = TheHub();
  std::lock_guard lk(h.mu);
  if (!h.client) return;
  h.scope.tags[std::string(key)] = std::string(value);
}

void CaptureError(const base::Error& err, const Tags& tags) {
  auto [client, scope] = CloneHub();
  if (!client) return;
  // The scope is a private copy, so these tags override the process-wide ones for this report
  // only.
  for (const auto& [k, v] : tags) scope.tags[k] = v;
  Json ev = BaseEvent(*client, scope, "error");
  AttachScope(ev, scope);
  ev["exception"] = ExceptionValues(err, true);
  Capture(client, std::move(ev));
}

void CaptureError(const base::Status& status, const Tags& tags) {
  // A successful status is ignored, so callers can pass a result on without testing it.
  if (status) return;
  CaptureError(status.error(), tags);
}

void CapturePanic(std::string_view what, const Tags& tags) {
  std::string text = MaskSecrets(what);
  CapturePanicEvent(tags, [&](Json& ev) { ev["message"] = {{"formatted", "unexpected failure: " + text}}; });
}

void CapturePanic(const base::Error& err, const Tags& tags) {
  CapturePanicEvent(tags, [&](Json& ev) { ev["exception"] = ExceptionValues(err, false); });
}

void AddBreadcrumb(std::string_view category, std::string_view message) {
  // Built and masked before the lock is taken, to keep the hub free for other threads.
  Json b = {{"type", "default"},
            {"category", category},
            {"message", MaskSecrets(message)},
            {"level", "info"},
            {"timestamp", Timestamp(base::Time::Now())}};
  Hub& h = TheHub();
  std::lock_guard lk(h.mu);
  if (!h.client) return;
  // The oldest entries go first; with a limit of 0 the new one is removed again at once.
  h.scope.breadcrumbs.push_back(std::move(b));
  while (h.scope.breadcrumbs.size() > h.client->opts.max_breadcrumbs) h.scope.breadcrumbs.pop_front();
}

bool Flush(std::chrono::milliseconds limit) {
  auto client = CurrentClient();
  // With no client there is nothing to wait for, which counts as success.
  if (!client) return true;
  return client->sender->Flush(limit);
}

Span SpanFromContext(const base::Context& ctx) {
  const Span* s = ctx.ValueAs<Span>(kSpanKey);
  return s ? *s : Span();
}

std::pair<Span, base::Context> StartSpan(const base::Context& ctx, std::string_view method, std::string_view target) {
  std::string name = fmt::format("{} {}", method, target);
  Span parent = SpanFromContext(ctx);
  // An existing parent is continued without asking for a client; one is needed only to begin a
  // transaction.
  if (parent) return Carry(ctx, NewChild(*SpanAccess::Get(parent), kHTTPSpanOp, name));
  auto client = CurrentClient();
  if (!client) return {Span(), ctx};
  // The "url" source keeps this name out of the baggage.
  return Carry(ctx, NewTransaction(*client, name, kHTTPSpanOp, "url"));
}

std::pair<Span, base::Context> StartOperation(const base::Context& ctx, std::string_view op,
                                              std::initializer_list<std::string_view> descriptions) {
  // Only the first description is used; an empty list gives an empty one.
  std::string_view description = descriptions.size() > 0 ? *descriptions.begin() : std::string_view();
  Span parent = SpanFromContext(ctx);
  if (parent) return Carry(ctx, NewChild(*SpanAccess::Get(parent), op, description));
  auto client = CurrentClient();
  if (!client) return {Span(), ctx};
  // A transaction needs a name, so the operation stands in when there is no description.
  auto s = NewTransaction(*client, description.empty() ? op : description, op, "custom");
  // Written before Carry shares the state, since the fixed fields are read without a lock.
  s->description = std::string(description);
  return Carry(ctx, std::move(s));
}

// Ignores any span already in the context and begins a separate trace; spans started from the
// returned context belong to it.
std::pair<Span, base::Context> StartTransaction(const base::Context& ctx, std::string_view name,
                                                std::string_view op) {
  auto client = CurrentClient();
  if (!client) return {Span(), ctx};
  return Carry(ctx, NewTransaction(*client, name, op, "custom"));
}

// Gives a child process the current trace as NAME=value entries; empty when the context has no
// span.
std::vector<std::string> TraceEnv(const base::Context& ctx) {
  Span s = SpanFromContext(ctx);
  if (!s) return {};
  std::vector<std::string> env{std::string(kTraceEnvVar) + "=" + s.TraceHeader()};
  if (std::string bag = s.Baggage(); !bag.empty()) env.push_back(std::string(kBaggageEnvVar) + "=" + bag);
  return env;
}

namespace {

void SetHeader(httpclient::Headers& headers, std::string_view name, std::string value) {
  auto same = [&](const std::pair<std::string, std::string>& h) {
    // Both ranges are given with their ends, so names of different length don't match.
    return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  // Removes every spelling of the name before adding it, so injecting twice into the same headers
  // leaves one value.
  std::erase_if(headers, same);
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

// Trace and baggage values already in the headers are replaced; without a span the headers stay as
// they are.
void InjectTraceHeaders(const base::Context& ctx, httpclient::Headers& headers) {
  Span s = SpanFromContext(ctx);
  if (!s) return;
  SetHeader(headers, kTraceHeader, s.TraceHeader());
  SetHeader(headers, kBaggageHeader, s.Baggage());
}

void InjectTraceHeaders(const base::Context& ctx, httpclient::Request& request) {
  InjectTraceHeaders(ctx, request.headers);
}

}  // namespace sentry
