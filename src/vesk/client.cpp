#include "vesk/client.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/redact.h"
#include "httpclient/url.h"
#include "logger/logger.h"
#include "providers/quorvel/client.h"
#include "sentry/sentry.h"

namespace vesk {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultTimeout = 5s;
constexpr char kSpanPrefix[] = "gateway wake-up poll ";
// The answer is one character; a body beyond this is no answer.
constexpr std::size_t kMaxAnswerBytes = 4096;

std::string TrimmedBase(std::string_view url) {
  url = base::TrimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The agent UUID as one path segment: whatever the platform reported, it
// cannot step out of the poll's path or add a query.
std::string PathSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

}  // namespace

std::string GatewayURL() {
  const char* env = std::getenv(kGatewayURLEnv);
  std::string url = env ? TrimmedBase(env) : std::string();
  return url.empty() ? std::string(kBuiltInGatewayURL) : url;
}

std::shared_ptr<Client> NewClient(std::string base_url, std::string user_agent, std::chrono::milliseconds timeout,
                                  ClientOptions options) {
  std::shared_ptr<Client> c(new Client());
  c->timeout_ = timeout.count() == 0 ? kDefaultTimeout : timeout;
  c->base_url_ = TrimmedBase(base_url);
  if (c->base_url_.empty()) c->base_url_ = GatewayURL();
  c->user_agent_ = std::move(user_agent);
  c->transport_ = std::move(options.transport);
  if (!c->transport_) {
    httpclient::TransportOptions t;
    t.max_idle_connections = 100;
    t.max_idle_per_host = 10;
    t.idle_timeout = 90s;
    t.tls_handshake_timeout = 10s;
    t.response_header_timeout = 30s;
    t.expect_continue_timeout = 1s;
    t.accept_compression = true;
    c->transport_ = httpclient::NewHTTPClient(t);
  }
  logger::Debugf("gateway client for {} (time-out {} ms)", config::RedactURL(c->base_url_), c->timeout_.count());
  return c;
}

base::Result<bool> Client::CheckWakeUp(const base::Context& ctx, const std::string& agent_uuid) const {
  const std::string url = base_url_ + fmt::format(kWakeUpPathPattern, PathSegment(agent_uuid));
  const std::string shown = config::RedactURL(url);
  auto [span, span_ctx] = sentry::StartSpan(ctx, "GET", kSpanPrefix + agent_uuid);
  sentry::SpanFinisher finish(span);

  const std::string scheme = httpclient::URLScheme(base_url_);
  if ((scheme != "https" && scheme != "http") || httpclient::URLHost(base_url_).empty()) {
    span.SetStatus("invalid_argument");
    return base::Failf("gateway wake-up poll: {} is not an http(s) address with a host", config::RedactURL(base_url_));
  }

  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = timeout_;
  req.max_body_bytes = kMaxAnswerBytes;
  req.headers.emplace_back(quorvel::kUserAgentHeader, user_agent_);
  req.headers.emplace_back(quorvel::kAgentUUIDHeader, agent_uuid);
  sentry::InjectTraceHeaders(span_ctx, req);

  logger::Debugf("gateway wake-up poll: GET {}", shown);
  auto resp = transport_->Do(span_ctx, req);
  if (!resp) {
    span.SetStatus("internal_error");
    logger::Debugf("gateway wake-up poll failed: {}", resp.error());
    return false;
  }
  span.SetHTTPStatus(resp->status);
  if (resp->status != 200) {
    logger::Debugf("gateway wake-up poll: status {}", resp->status);
    return false;
  }
  if (base::TrimSpace(resp->body) != "1") return false;
  logger::Infof("the gateway asks for a wake-up");
  return true;
}

}  // namespace vesk
