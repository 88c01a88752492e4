/*
 * Sends the agent's requests to the appliance and turns its answers into decoded values or typed
 * errors. Fetch and post run through WithRetry, which calls DoGet or DoPost once per attempt; Ping
 * calls DoGet directly. Both end in Send, the one place that builds the request, talks to the
 * transport and classifies the status. Send gives a failed status a typed detail, and WithRetry
 * reads that detail to choose between another attempt and giving up. Extra headers travel inside
 * the context, so the layers between need not know about them.
 */
#include "providers/quorvel/client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "config/redact.h"
#include "logger/logger.h"
#include "logger/secrets.h"
#include "sentry/sentry.h"

namespace quorvel {

const base::Error ErrAgentDisabled("the appliance has disabled this agent");
const base::Error ErrPendingApproval("the appliance holds the agent configuration back until the agent is approved");

namespace {

using namespace std::chrono_literals;

// WithExtraHeaders stores under this key and Send reads it, for GET requests.
inline const base::ContextKey kExtraHeadersKey{"quorvel.extra_headers"};

constexpr char kComponentTag[] = "appliance_rest";
constexpr char kStepGet[] = "http_get";
constexpr char kStepPost[] = "http_post";
constexpr char kStepForbidden[] = "agent_disabled";
constexpr char kStatusCodeTag[] = "status_code";

constexpr std::chrono::milliseconds kDefaultTimeout = 60s;
// 16 shifted left by 20 bits is 16,777,216 bytes, or 16 MiB.
constexpr std::size_t kMaxResponseBytes = std::size_t{16} << 20;
// Bodies in debug lines and in error texts are cut to these sizes.
constexpr std::size_t kLogBodyBytes = 500;
constexpr std::size_t kErrorBodyBytes = 256;
constexpr std::string_view kCutSuffix = "...(truncated)";

// Read beyond the shown prefix, so that a secret value that the cut would
// split is still recognised whole (and masked) before the cut.
constexpr std::size_t kSecretOverlap = 1024;

// `limit` bytes at most of the body, masked (sensitive members, secret
// values registered with the logger), as they may appear in a log line or an
// error text; only a prefix of the body is read.
std::string SafeBody(std::string_view body, std::size_t limit) {
  // Masking comes before the cut: with a limit of 256, up to 1280 bytes are read and masked, and
  // then the text is shortened.
  std::string text = logger::MaskSecretValues(RedactJSON(body, limit + kSecretOverlap));
  // Both sizes are tested because masking changes the length. A 300-byte body masked down to 200
  // bytes still gets the suffix at a limit of 256, since the body itself was over the limit. The
  // 14-byte suffix is added on top of the limit.
  if (body.size() <= limit && text.size() <= limit) return text;
  if (text.size() > limit) text.resize(limit);
  text.append(kCutSuffix);
  return text;
}

// The wait before the retry numbered `attempt`, counted from 1. With the default settings the
// waits are 1, 2, 4, 8 and 16 s, and the sixth would be 32 s but is capped at 30 s. For attempt 1
// the loop does not run, so initial_delay is returned as configured.
std::chrono::nanoseconds BackoffDelay(const RetryConfig& rc, int attempt) {
  std::chrono::nanoseconds d = rc.initial_delay;
  for (int i = 1; i < attempt; ++i) {
    long double next = static_cast<long double>(d.count()) * rc.backoff_factor;
    // Tested before the cast, because converting a floating value outside the int64 range is
    // undefined behaviour.
    if (next >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      d = rc.max_delay;
      break;
    }
    d = std::chrono::nanoseconds(static_cast<std::int64_t>(next));
    if (d > rc.max_delay) {
      d = rc.max_delay;
      break;
    }
  }
  return d;
}

}  // namespace

std::string DefaultUserAgent(std::string_view version, std::string_view build_id, std::string_view bios_uuid,
                             std::string_view agent_uuid) {
  // With all four arguments empty the result is "quorvel-agent/dev; unknown; rest": the two UUIDs
  // are left out when empty, while version and build identifier get a placeholder.
  std::string ua = fmt::format("quorvel-agent/{}; {}", version.empty() ? "dev" : version,
                               build_id.empty() ? "unknown" : build_id);
  if (!bios_uuid.empty()) fmt::format_to(std::back_inserter(ua), "; {}", bios_uuid);
  if (!agent_uuid.empty()) fmt::format_to(std::back_inserter(ua), "; {}", agent_uuid);
  ua += "; rest";
  return ua;
}

bool IsRetryableError(const base::Error& err, const std::vector<int>& retryable) {
  // Once a status is found in the chain it alone decides; the transient test is for errors that
  // carry no status.
  if (const auto* status = err.As<HTTPStatusError>()) {
    return std::find(retryable.begin(), retryable.end(), static_cast<int>(status->status)) != retryable.end();
  }
  return httpclient::IsTransientError(err);
}

base::Context WithExtraHeaders(const base::Context& ctx, httpclient::Headers headers) {
  return base::WithValue(ctx, kExtraHeadersKey, std::move(headers));
}

std::shared_ptr<Client> NewClient(ClientConfig config) {
  // Whatever a server echoes back, the credentials never show.
  logger::RegisterSecret(config.api_key);
  httpclient::RegisterProxySecret(config.proxy_url);
  // The constructor is private and open to this friend function, so std::make_shared could not
  // call it.
  std::shared_ptr<Client> c(new Client());
  c->timeout_ = config.timeout.count() == 0 ? kDefaultTimeout : config.timeout;
  // This reads the identifiers from config, so it must stay ahead of the moves further down that
  // empty them.
  c->user_agent_ = config.user_agent.empty()
                       ? DefaultUserAgent(config.version, config.build_id, config.bios_uuid, config.uuid)
                       : config.user_agent;
  c->transport_ = std::move(config.transport);
  if (!config.proxy_url.empty()) {
    // The client's own proxy text decides its transport's proxy: the parsed
    // proxy, or the environment's rules when the text does not parse.
    auto [selector, err] = httpclient::ParseProxyURL(config.proxy_url);
    if (err) {
      logger::Warnf("ignoring the configured proxy {}: {}; using the environment's proxy settings",
                    config::RedactURL(config.proxy_url), *err);
    }
    // A transport supplied by the caller is kept as it is; the proxy text is then merely checked
    // for the warning.
    if (!c->transport_) {
      httpclient::TransportOptions options;
      options.proxy = std::move(selector);
      c->transport_ = httpclient::NewHTTPClient(options);
    }
  }
  if (!c->transport_) c->transport_ = httpclient::NewHTTPClient();
  if (config.retry_config) {
    c->retry_ = *config.retry_config;
  } else {
    c->retry_ = RetryConfig{};
    c->retry_.retryable_errors = {429, 500, 502, 503, 504};
  }
  // A zero or negative limit would let each attempt expire as it starts, so the default of 30 s
  // takes its place.
  if (c->retry_.per_attempt_timeout <= std::chrono::nanoseconds::zero()) {
    c->retry_.per_attempt_timeout = RetryConfig{}.per_attempt_timeout;
  }
  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  c->base_url_ = std::move(config.base_url);
  c->api_key_ = std::move(config.api_key);
  c->uuid_ = std::move(config.uuid);
  c->bios_uuid_ = std::move(config.bios_uuid);
  c->debug_mode_ = config.debug_mode;
  // The client keeps a plain pointer and does not own the sleeper, so a supplied one must outlive
  // the client.
  c->sleeper_ = config.sleeper ? config.sleeper : &base::RealSleeper();
  return c;
}

httpclient::Headers Client::BaseHeaders() const {
  httpclient::Headers h;
  h.emplace_back(kUserAgentHeader, user_agent_);
  if (!uuid_.empty()) h.emplace_back(kAgentUUIDHeader, uuid_);
  if (!api_key_.empty()) h.emplace_back(kAuthorizationHeader, fmt::format("{} {}", kAuthorizationScheme, api_key_));
  return h;
}

namespace {

// Header names are compared without regard to case, so "user-agent" replaces "User-Agent" instead
// of being sent beside it.
void SetHeader(httpclient::Headers& headers, const std::string& name, const std::string& value) {
  std::string lname = base::AsciiLower(name);
  std::erase_if(headers, [&](const auto& h) { return base::AsciiLower(h.first) == lname; });
  headers.emplace_back(name, value);
}

}  // namespace

// Performs one exchange and returns the body for status 200 alone; other statuses, including 204,
// become errors. A null `body` means GET, while a pointer to an empty string is still a request
// with a body.
base::Result<std::string> Client::Send(const base::Context& ctx, const std::string& method, const std::string& path,
                                       const std::string* body) {
  const bool is_get = body == nullptr;
  const std::string url = base_url_ + path;
  const std::string shown_url = config::RedactURL(url);  // for logs, errors and reports
  auto [span, span_ctx] = sentry::StartSpan(ctx, method, path);
  sentry::SpanFinisher finish(span);

  httpclient::Request req;
  req.method = method;
  req.url = url;  // the real address; only shown_url leaves this function
  req.headers = BaseHeaders();
  req.timeout = timeout_;
  req.max_body_bytes = kMaxResponseBytes;
  if (is_get) {
    // Applied after BaseHeaders, so a caller's value wins over the client's own header of the same
    // name.
    if (const auto* extra = ctx.ValueAs<httpclient::Headers>(kExtraHeadersKey)) {
      for (const auto& [k, v] : *extra) SetHeader(req.headers, k, v);
    }
    logger::Debugf("appliance request: GET {}", shown_url);
  } else {
    req.body = *body;
    req.headers.emplace_back(kContentTypeHeader, kJSONContentType);
    logger::Debugf("appliance request: {} {} ({} bytes)", method, shown_url, body->size());
  }
  sentry::InjectTraceHeaders(span_ctx, req);

  auto resp = transport_->Do(span_ctx, req);
  if (!resp) {
    logger::Debugf("appliance request {} {} failed: {}", method, shown_url, resp.error());
    span.SetStatus("internal_error");
    return base::FailWrap(resp.error(), "request failed");
  }
  span.SetHTTPStatus(resp->status);
  const long status = resp->status;
  std::string& raw = resp->body;
  // The lambda refers to `raw`, so this line has to stay before the return that moves the body
  // out.
  logger::Debugf("appliance response: {} {} -> {}: {}", method, shown_url, status,
                 logger::Lazy([&] { return SafeBody(raw, kLogBodyBytes); }));

  if (status == 200) return std::move(raw);

  std::string safe = SafeBody(raw, kErrorBodyBytes);
  std::string text = fmt::format("HTTP {}: {}", status, safe);
  // The markers are looked for in the raw body, because masking or the cut at 256 bytes could
  // remove them from `safe`. A 403 to a POST gets neither meaning and stays a plain status error.
  const bool disabled = status == 403 && is_get && raw.find(kAgentDisabledMarker) != std::string::npos;
  const bool pending = status == 403 && is_get && raw.find(kPendingApprovalMarker) != std::string::npos;
  // A body that says the agent awaits approval names that state, also when
  // it says "disabled" too.
  base::Error err = pending    ? base::Error::Typed(HTTPStatusError{status, safe}, text, ErrPendingApproval)
                    : disabled ? base::Error::Typed(HTTPStatusError{status, safe}, text, ErrAgentDisabled)
                               : base::Error::Typed(HTTPStatusError{status, safe}, text);
  if (disabled) {
    logger::Warnf("the appliance refused {}: this agent is disabled", shown_url);
    sentry::CaptureError(base::Errorf("appliance disabled the agent: GET {}", shown_url),
                         {{sentry::kTagComponent, kComponentTag}, {sentry::kTagStep, kStepForbidden}});
    return base::Fail(err);
  }
  logger::Debugf("appliance request {} {} failed with status {}", method, shown_url, status);
  // This runs for each failed attempt, so a status that is retried to the end is reported once per
  // attempt and once more by WithRetry.
  sentry::CaptureError(err, {{sentry::kTagComponent, kComponentTag},
                             {sentry::kTagStep, is_get ? kStepGet : kStepPost},
                             {kStatusCodeTag, std::to_string(status)}});
  return base::Fail(err);
}

base::Result<std::string> Client::DoGet(const base::Context& ctx, const std::string& path) {
  return Send(ctx, "GET", path, nullptr);
}

base::Result<std::string> Client::DoPost(const base::Context& ctx, const std::string& path, const std::string& body) {
  return Send(ctx, "POST", path, &body);
}

// Calls `attempt` until it succeeds, fails for good, runs out of attempts or the caller's context
// ends. With the default settings that is at most four attempts with waits of 1, 2 and 4 s between
// them. Each attempt gets its own deadline, derived from the caller's context, so the caller's
// cancellation reaches it too.
template <class Attempt>
base::Result<std::string> Client::WithRetry(const base::Context& ctx, const std::string& method,
                                            const std::string& path, Attempt attempt) {
  // A negative max_retries counts as 0, so at least one attempt is allowed for.
  const int max_attempts = std::max(retry_.max_retries, 0) + 1;
  std::optional<base::Error> last;
  // Dereferences `last`, so it may be called only after a failed attempt; both callers make sure
  // that n is at least 1.
  auto gave_up = [&](int made) {
    return base::Fail(base::Wrapf(*last, "{} {}: stopped after {} of {} attempts", method, path, made, max_attempts));
  };
  for (int n = 0; n < max_attempts; ++n) {
    if (ctx.Done()) {
      // Nothing has been tried yet, so the context's own error is the whole story. On later rounds
      // the last attempt's error is returned, as it says more.
      if (n == 0) return base::Fail(*ctx.Err());
      return gave_up(n);
    }
    if (n >= 1) {
      auto d = BackoffDelay(retry_, n);
      logger::Debugf("retrying {} {}: attempt {}/{} in {} ms", method, path, n + 1, max_attempts,
                     std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      // A wait that is broken off ends the loop with the last failure, without starting another
      // attempt.
      if (!sleeper_->Sleep(ctx, d)) return gave_up(n);
    }
    auto [actx, cancel] = base::WithTimeout(ctx, retry_.per_attempt_timeout);
    base::Result<std::string> r = attempt(actx);
    // Must be worked out before cancel(), which would make actx count as done in every case. The
    // test on ctx keeps the caller's own cancellation from being described as an attempt time-out.
    const bool attempt_expired = !r && actx.Done() && !ctx.Done();
    cancel();
    if (r) {
      if (n >= 1) logger::Infof("{} {} succeeded on attempt {}", method, path, n + 1);
      return r;
    }
    base::Error err = r.error();
    if (attempt_expired) {
      err = base::Wrapf(err, "attempt timed out after {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(retry_.per_attempt_timeout).count());
    }
    // A 403 is the appliance's decision, never a transient condition, whatever its body says.
    const auto* status = err.As<HTTPStatusError>();
    const bool forbidden = status != nullptr && status->status == 403;
    // The 403 test comes first, so even a configuration that lists 403 among retryable_errors does
    // not cause a retry.
    if (forbidden || !IsRetryableError(err, retry_.retryable_errors)) {
      logger::Debugf("{} {}: not retrying: {}", method, path, err);
      return base::Fail(err);
    }
    logger::Warnf("{} {}: attempt {}/{} failed: {}", method, path, n + 1, max_attempts, err);
    // Kept for the messages after the loop and for gave_up, which wrap the most recent failure.
    last = err;
  }
  base::Error final_err = base::Wrapf(*last, "{} {}: giving up after {} attempts", method, path, max_attempts);
  sentry::CaptureError(final_err, {{sentry::kTagComponent, kComponentTag},
                                   {sentry::kTagStep, method == "GET" ? kStepGet : kStepPost}});
  return base::Fail(final_err);
}

base::Result<models::ServerConfig> Client::FetchServerConfig(const base::Context& ctx, const std::string& agent_uuid,
                                                             bool tunnel_refresh) {
  const std::string path = fmt::format(kServerConfigPathPattern, agent_uuid);
  // The header is put in the context because each attempt's context is derived from it, so retries
  // carry the header as well.
  base::Context fetch_ctx = tunnel_refresh
                                ? WithExtraHeaders(ctx, {{kTunnelRefreshHeader, kTunnelRefreshValue}})
                                : ctx;
  auto body = WithRetry(fetch_ctx, "GET", path, [&](const base::Context& c) { return DoGet(c, path); });
  if (!body) return base::FailWrap(body.error(), "fetch server configuration");
  // A 200 answer can hold the marker too. It is checked before decoding, so the caller sees the
  // pending state instead of whatever such a body would decode to.
  if (body->find(kPendingApprovalMarker) != std::string::npos) return base::Fail(ErrPendingApproval);
  return models::Decode<models::ServerConfig>(*body);
}

base::Status Client::PostAgentStatus(const base::Context& ctx, const std::string& agent_uuid,
                                     const models::AgentStatusPayload* payload) {
  if (payload == nullptr) return base::Ok();
  const std::string path = fmt::format(kStatusPathPattern, agent_uuid);
  std::string body;
  // Encoding happens once, before the retry loop, so each attempt sends the same bytes. An
  // exception is turned into an error status here, and nothing is sent.
  try {
    body = models::Encode(*payload);
  } catch (const std::exception& e) {
    return base::Failf("encode agent status: {}", e.what());
  }
  if (debug_mode_) logger::Debugf("agent status for {}: {}", path, logger::Lazy([&] { return RedactJSON(body); }));
  auto r = WithRetry(ctx, "POST", path, [&](const base::Context& c) { return DoPost(c, path, body); });
  if (!r) return base::FailWrap(r.error(), "post agent status");
  logger::Debugf("agent status posted: {} system services, {} subprocesses", payload->system_services.size(),
                 payload->subprocesses.size());
  return base::Ok();
}

// Without WithRetry there is no per-attempt deadline either; the limits are timeout_ and the
// caller's context.
bool Client::Ping(const base::Context& ctx) {
  auto body = DoGet(ctx, kPingPath);
  if (!body) {
    logger::Errorf("appliance ping failed: {}", body.error());
    return false;
  }
  // Lower-casing lets "PONG" match as well. Status 200 alone is not enough, since another server
  // at the same address could answer with it.
  std::string lower = base::AsciiLower(*body);
  if (lower.find("vesk") != std::string::npos || lower.find("pong") != std::string::npos) {
    logger::Infof("appliance is reachable");
    return true;
  }
  logger::Warnf("appliance ping: unexpected answer: {}", SafeBody(*body, kLogBodyBytes));
  return false;
}

}  // namespace quorvel
