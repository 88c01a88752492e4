/*
 * Asks the appliance, with one POST per call, whether a remote session is genuine for this agent.
 * NewClient cleans the address, builds the user agent text and picks the transport once;
 * VerifySession then only reads those fields. A call passes through fixed stages: validate both
 * identities, encode, send, sort the answer by HTTP status, decode. Each stage returns at its
 * first failure, so a returned record means a 200 whose body decoded, not that the session was
 * authorized.
 */
#include "appliance/client.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "config/redact.h"
#include "logger/logger.h"
#include "logger/secrets.h"
#include "providers/quorvel/client.h"
#include "sentry/sentry.h"

namespace appliance {

const base::Error ErrUnauthorized("the appliance refused the session verification request (401 unauthorized)");

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultTimeout = 30s;
constexpr char kSpanDescription[] = "remote session verification";
// An answer is a small record; anything much larger is not one.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;
// Bodies quoted in an error text are masked and cut to this many bytes.
constexpr std::size_t kErrorBodyBytes = 256;
constexpr std::string_view kCutSuffix = "...(truncated)";

// Masks before cutting, so that the cut cannot split a secret and leave a part the masking would
// miss. The suffix also marks a long body whose masked text is short: 300 bytes masked down to 100
// still get it. Masked text of 300 bytes becomes 256 plus the 14 of the suffix, 270 in all.
std::string ErrorBody(std::string_view body) {
  std::string text = logger::MaskSecretValues(quorvel::RedactJSON(body, kErrorBodyBytes + 1024));
  if (body.size() <= kErrorBodyBytes && text.size() <= kErrorBodyBytes) return text;
  if (text.size() > kErrorBodyBytes) text.resize(kErrorBodyBytes);
  text.append(kCutSuffix);
  return text;
}

}  // namespace

base::Result<std::shared_ptr<Client>> NewClient(ClientConfig config) {
  // The address as the REST client takes it: a blank or a trailing slash
  // would otherwise end up inside the verification URL.
  std::string_view base = base::TrimSpace(config.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return base::Fail("session verification needs the appliance address");
  if (config.api_key.empty()) return base::Fail("session verification needs the agent key");
  // Comes after both checks, so an empty string is never registered as a secret.
  logger::RegisterSecret(config.api_key);

  // make_shared cannot reach the private constructor; this function can, as a friend.
  std::shared_ptr<Client> c(new Client());
  c->base_url_ = std::string(base);
  c->api_key_ = std::move(config.api_key);
  c->timeout_ = config.timeout.count() == 0 ? kDefaultTimeout : config.timeout;
  c->user_agent_ = quorvel::DefaultUserAgent(config.version, config.build_id, config.bios_uuid, config.agent_uuid);
  c->transport_ = std::move(config.transport);
  if (!c->transport_) {
    httpclient::TransportOptions options;
    options.max_idle_connections = 5;
    options.idle_timeout = 30s;
    options.accept_compression = true;
    c->transport_ = httpclient::NewHTTPClient(options);
  }
  return c;
}

base::Result<SessionVerifyResponse> Client::VerifySession(const base::Context& ctx, const std::string& session_id,
                                                          const std::string& agent_uuid) const {
  // The session ID is checked first, so when both are bad the error is about the session.
  if (auto st = ValidateSessionID(session_id); !st) return base::FailWrap(st.error(), "verify session");
  if (auto st = ValidateAgentUUID(agent_uuid); !st) return base::FailWrap(st.error(), "verify session");

  std::string body;
  try {
    body = models::Encode(SessionVerifyRequest{session_id, agent_uuid});
  } catch (const std::exception& e) {
    return base::Failf("verify session: encode the request: {}", e.what());
  }

  auto [span, span_ctx] = sentry::StartSpan(ctx, "POST", kSpanDescription);
  sentry::SpanFinisher finish(span);

  // The path brings its own leading slash, which is why NewClient strips trailing ones from the
  // address.
  const std::string url = base_url_ + kVerifySessionPath;
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.timeout = timeout_;
  req.max_body_bytes = kMaxAnswerBytes;
  req.headers.emplace_back(quorvel::kContentTypeHeader, quorvel::kJSONContentType);
  req.headers.emplace_back(quorvel::kAgentUUIDHeader, agent_uuid);
  req.headers.emplace_back(quorvel::kUserAgentHeader, user_agent_);
  // Takes the span's context, not the caller's, so the trace headers belong to this request's
  // span.
  sentry::InjectTraceHeaders(span_ctx, req);

  auto resp = transport_->Do(span_ctx, req);
  if (!resp) {
    span.SetStatus("internal_error");
    return base::FailWrap(resp.error(), "verify session: POST {}", config::RedactURL(url));
  }
  span.SetHTTPStatus(resp->status);
  // Tested ahead of the general case so callers can match ErrUnauthorized; the body of a 401 is
  // ignored, whatever it claims.
  if (resp->status == 401) return base::Fail(ErrUnauthorized);
  // Other 2xx codes fail here too: a 204 is no verdict.
  if (resp->status != 200) {
    const std::string safe = ErrorBody(resp->body);
    return base::Fail(base::Error::Typed(quorvel::HTTPStatusError{resp->status, safe},
                                         fmt::format("HTTP {}: {}", resp->status, safe)));
  }
  auto answer = models::Decode<SessionVerifyResponse>(resp->body);
  if (!answer) return base::FailWrap(answer.error(), "verify session: the appliance's answer");
  return answer;
}

}  // namespace appliance
