#pragma once
// Error reporting and tracing: the agent's one client of the error-report
// service (its envelope protocol over HTTP(S)).
//
// All functions are safe from any task. Until Init has created a client, or
// when the DSN is empty, they do nothing visible: captures, breadcrumbs and
// flushes go nowhere, spans are inert and no trace header is added.
//
// Reports are built on a copy of the process-wide scope, so the tags of one
// report never reach another. Every error text, message and breadcrumb is
// masked (MaskSecrets) before it is queued. Delivery runs on one background
// task with a bounded queue: a capture never blocks (a full queue drops the
// report), and Flush returns within its limit whatever the server does.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "sentry/mask.h"

namespace sentry {

using Tags = std::map<std::string, std::string>;

// Tag keys shared by every caller of CaptureError.
inline constexpr char kTagComponent[] = "component";        // the reporting part
inline constexpr char kTagStep[] = "step";                  // the failing step
inline constexpr char kTagFailureCount[] = "failure_count";  // consecutive failures, decimal
inline constexpr char kTagTask[] = "task";                  // task of an unexpected failure

// Environment name used when Options::environment is empty.
inline constexpr char kDefaultEnvironment[] = "production";
// Overrides the built-in DSN.
inline constexpr char kDSNEnvVar[] = "QUORVEL_SENTRY_DSN";
// Environment entries that carry the trace to a child process.
inline constexpr char kTraceEnvVar[] = "QUORVEL_SENTRY_TRACE";
inline constexpr char kBaggageEnvVar[] = "QUORVEL_SENTRY_BAGGAGE";
// Trace-propagation headers of outgoing requests.
inline constexpr char kTraceHeader[] = "sentry-trace";
inline constexpr char kBaggageHeader[] = "baggage";

struct Options {
  // Data source name; empty switches error reporting off.
  std::string dsn;
  // Put on every event; empty means kDefaultEnvironment.
  std::string environment;
  std::string release;
  std::string server_name;
  // Added as the component tag to every error event that has none.
  std::string component;
  // Share of transactions sent; exactly 0 means 0.1.
  double traces_sample_rate = 0;
  // Log what the client does (at debug level).
  bool debug = false;

  // Delivery. Null transport: httpclient::NewHTTPClient().
  std::shared_ptr<httpclient::Transport> transport;
  std::size_t queue_size = 30;
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  // How long CapturePanic waits for its report to leave.
  std::chrono::milliseconds panic_flush{std::chrono::seconds(2)};
  std::size_t max_breadcrumbs = 100;
};

// The DSN the agent reports to: QUORVEL_SENTRY_DSN when set, else the
// built-in one (empty in development builds: reporting off).
std::string DefaultDSN();

// Creates the client (replacing an earlier one) and starts from an empty
// process-wide scope. An empty DSN creates nothing and is no error. Fails
// when the DSN does not parse (the error never quotes the DSN). Also
// installs the task panic handler (report and log an exception that escaped
// a task body), whatever the DSN.
base::Status Init(Options options);
// Drops the client: queued reports are discarded, an ongoing send is aborted.
void Close();

// Puts the "agent" context on the process-wide scope: name, version and,
// when not empty, the agent UUID.
void SetContext(std::string_view name, std::string_view version, std::string_view agent_uuid);
// Sets one tag on the process-wide scope (start-up only).
void SetTag(std::string_view key, std::string_view value);

// Reports `err` as an exception with `tags` (only on this report).
void CaptureError(const base::Error& err, const Tags& tags = {});
// Same for a failed status; a success is ignored.
void CaptureError(const base::Status& status, const Tags& tags = {});
// Reports an unexpected failure (a message) with the current stack as an
// extra value, then waits up to Options::panic_flush for it to leave.
void CapturePanic(std::string_view what, const Tags& tags = {});
// Same for an error value: reported as an exception.
void CapturePanic(const base::Error& err, const Tags& tags = {});

// Adds a breadcrumb (level "info") to the process-wide scope; later error
// reports carry the most recent ones.
void AddBreadcrumb(std::string_view category, std::string_view message);

// Waits until what was queued before the call is sent or `limit` passed;
// false when time ran out. True at once without a client.
bool Flush(std::chrono::milliseconds limit);

// A span or transaction: a cheap shared handle. A default (inert) span
// does nothing. Finish it on every exit path (SpanFinisher helps); a
// sampled transaction is sent with its finished child spans when it ends.
class Span {
 public:
  Span() = default;
  explicit operator bool() const { return state_ != nullptr; }

  void SetTag(std::string_view key, std::string_view value) const;
  void SetData(std::string_view key, std::string_view value) const;
  // A span status text: "ok", "internal_error", "not_found", ...
  void SetStatus(std::string_view status) const;
  // The status that matches an HTTP status code.
  void SetHTTPStatus(long code) const;
  // Ends the span (later calls do nothing).
  void Finish() const;

  std::string TraceID() const;
  std::string SpanID() const;
  bool Sampled() const;
  // "{trace_id}-{span_id}-{1|0}", the value of the sentry-trace header.
  std::string TraceHeader() const;
  // The baggage value of the trace (may be empty).
  std::string Baggage() const;

  struct State;

 private:
  friend struct SpanAccess;
  explicit Span(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Finishes a span when it goes out of scope.
class SpanFinisher {
 public:
  explicit SpanFinisher(Span span) : span_(std::move(span)) {}
  ~SpanFinisher() { span_.Finish(); }
  SpanFinisher(const SpanFinisher&) = delete;
  SpanFinisher& operator=(const SpanFinisher&) = delete;

 private:
  Span span_;
};

// The span that `ctx` carries (inert when none).
Span SpanFromContext(const base::Context& ctx);

// Span of one outgoing HTTP call named "{method} {target}": a child of the
// context's span (operation "http.client", the name as description), or a
// new transaction with that name and operation when the context has none.
// Returns the span and a context that carries it.
std::pair<Span, base::Context> StartSpan(const base::Context& ctx, std::string_view method,
                                         std::string_view target);
// A child span with operation `op` (a transaction when the context has no
// span); the first description, if any, becomes its description.
std::pair<Span, base::Context> StartOperation(const base::Context& ctx, std::string_view op,
                                              std::initializer_list<std::string_view> descriptions = {});
// A new transaction (a new trace) with `name` and `op`.
std::pair<Span, base::Context> StartTransaction(const base::Context& ctx, std::string_view name,
                                                std::string_view op);

// The context's trace as environment entries for a child process:
// "QUORVEL_SENTRY_TRACE=..." and, when the baggage is not empty,
// "QUORVEL_SENTRY_BAGGAGE=...". Empty without a span.
std::vector<std::string> TraceEnv(const base::Context& ctx);

// Sets (replacing earlier values) the sentry-trace and baggage headers from
// the context's span; leaves the headers alone when the context has none.
void InjectTraceHeaders(const base::Context& ctx, httpclient::Headers& headers);
void InjectTraceHeaders(const base::Context& ctx, httpclient::Request& request);

}  // namespace sentry
