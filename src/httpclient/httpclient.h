#pragma once
// The one factory of outgoing HTTPS transports.
//
// Every transport trusts the operating system's roots plus the built-in root
// list, verifies server certificates and host names, speaks TLS 1.2 or later
// and applies the process-wide proxy setting that was current when it was
// built. Transports keep connections alive between requests and may be used
// from several tasks at once.
//
// This header stays free of libcurl and OpenSSL types so that callers build fast.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overall limit of one attempt; zero means none (the context deadline still applies).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Abort when fewer than `low_speed_bytes` per second arrive for `low_speed_time` (0 = off).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Largest body kept in Response::body; a larger body fails the request.
  std::size_t max_body_bytes = std::size_t{16} << 20;
  // When set, the body is streamed to this callback instead of being kept
  // (max_body_bytes does not apply then); returning false aborts the
  // transfer (the request then fails with Kind::kAborted).
  std::function<bool(std::string_view chunk)> on_body;
  // Follow up to 10 redirects. A redirect is followed only to https://, or
  // to plain http:// when both the address it came from and its target are
  // loopback addresses; any other redirect fails the request with
  // Kind::kRedirectRefused before anything is sent to its target.
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  Headers headers;  // names as sent by the server
  std::string body;
  // First header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// A failed transfer (no HTTP status): connection refused, TLS failure,
// time-out, aborted body, refused redirect. The detail lets callers tell
// kinds apart; `curl_code` is libcurl's result code (CURLcode) when libcurl
// ended the transfer, 0 when the transport did (limits, cancellation,
// receiver's abort).
struct TransferError {
  enum class Kind { kConnect, kTls, kTimeout, kAborted, kTooLarge, kCanceled, kRedirectRefused, kOther };
  Kind kind = Kind::kOther;
  int curl_code = 0;
};

// True when a failed transfer is worth another attempt: the connection could
// not be made or broke off (refused, name lookup failed, reset, closed during
// the TLS handshake, a body cut short, an empty reply, an HTTP/2 stream
// error, a time-out). False for certificate and verification failures,
// refused redirects, bodies over the limit, the receiver's abort and
// cancellation.
bool IsTransient(const TransferError& e);
// IsTransient of the first TransferError in `err`'s chain; false when there
// is none.
bool IsTransientError(const base::Error& err);

class Transport {
 public:
  virtual ~Transport() = default;
  // Performs one request. An HTTP status of any value is a success here;
  // callers decide what a status means. Fails with a TransferError detail.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

// Stores the process-wide proxy text (replaced whole; read atomically). Its
// password is registered as a secret (logger::RegisterSecret), so that it
// never shows in a log line or an error report.
void SetProxy(std::string proxy);
// Registers the password of a proxy text as a secret (nothing without one).
void RegisterProxySecret(std::string_view proxy);
std::string Proxy();

// A per-request proxy selector: the proxy URL to use for `url`, or nullopt
// for a direct connection.
using ProxySelector = std::function<std::optional<std::string>(const std::string& url)>;
// Turns a proxy text into a selector; always returns a usable selector (the
// environment selector on error). Errors never quote the text.
std::pair<ProxySelector, std::optional<base::Error>> ParseProxyURL(std::string_view proxy);
// The environment selector: HTTPS_PROXY for https/wss addresses, HTTP_PROXY
// for http/ws, each upper case first, then lower case; a value without a
// scheme means http://. NO_PROXY (or no_proxy) lists exceptions: "*", host
// names (with their subdomains), ".domain" or "*.domain" (subdomains only),
// IP literals and CIDR ranges, each optionally with ":port". localhost and
// loopback addresses always go direct. The variables are read when this is
// called.
ProxySelector EnvironmentProxy();

// Pool and time-out settings of one transport; the defaults are the standard
// ones. Callers that need others build their transport with them.
struct TransportOptions {
  // Idle connections kept for reuse, in all and per host (scheme, host,
  // port and proxy); an idle connection is closed after `idle_timeout`.
  int max_idle_connections = 100;
  int max_idle_per_host = 2;
  std::chrono::seconds idle_timeout{90};
  std::chrono::seconds tcp_keepalive{30};
  // Limit of the TLS handshake once the TCP connection is up (0 = none).
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // Limit from the start of the exchange to the response headers (0 = none).
  std::chrono::milliseconds response_header_timeout{0};
  // How long to wait for "100 Continue" before sending a body anyway.
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(1)};
  // Ask for compressed responses and decode them transparently.
  bool accept_compression = false;
  // When set, this transport's proxy selector in place of the process-wide
  // setting (which is then not read, and no complaint line is written);
  // e.g. the selector ParseProxyURL returned for a caller's own proxy text.
  ProxySelector proxy{};
};

// A new transport (see above). Every call returns a distinct transport with
// its own connection pool. The process-wide proxy setting is read once here;
// a setting that does not parse leaves the transport on the environment's
// proxy rules and writes one line to standard error, the first time in the
// process only (credentials masked).
std::shared_ptr<Transport> NewHTTPClient();
std::shared_ptr<Transport> NewHTTPClient(const TransportOptions& options);

// Writes the built-in root list as PEM to the CA bundle file
// (paths::ConfigDir()/ca-bundle.pem, mode 0644, replaced atomically) when its
// content differs; an identical file is left untouched. Roots that carry a
// distrust-after date are left out: a PEM file cannot carry the constraint.
// Fails when the directory or the file cannot be written.
base::Status InstallEmbeddedCA();

// The shared trust store (OpenSSL X509_STORE*, as an opaque pointer for the
// WebSocket code): OpenSSL's default verify paths (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) plus the built-in roots. Built once, read-only
// afterwards, alive for the whole process. The distrust-after rule is not part
// of the store itself: use ConfigureTLSContext.
void* RootCAPool();
// Makes an OpenSSL SSL_CTX* (opaque here) use the shared trust store and the
// distrust-after check (a chain anchored at a root with a distrust-after date
// fails when one of its certificates was issued after that date, whichever
// store the root came from), requires TLS 1.2 or later and turns peer
// verification on (a verify callback already set is kept). The host name
// check stays the caller's (SSL_set1_host or the library's equivalent).
void ConfigureTLSContext(void* ssl_ctx);
// Why the last handshake on this thread under ConfigureTLSContext was refused
// by the distrust-after check (the certificate, the date and the root), or
// empty; cleared by the call. TLS code outside the transport adds it to its
// handshake error.
std::string TakeDistrustFailure();

}  // namespace httpclient
