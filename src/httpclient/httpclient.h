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
  // When set, the body is streamed to this callback instead of being kept;
  // returning false aborts the transfer (the request then fails).
  std::function<bool(std::string_view chunk)> on_body;
};

struct Response {
  long status = 0;
  Headers headers;  // names as sent by the server
  std::string body;
  // First header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// A failed transfer (no HTTP status): connection refused, TLS failure,
// time-out, aborted body. The detail lets callers tell kinds apart.
struct TransferError {
  enum class Kind { kConnect, kTls, kTimeout, kAborted, kTooLarge, kCanceled, kOther };
  Kind kind = Kind::kOther;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Performs one request. An HTTP status of any value is a success here;
  // callers decide what a status means. Fails with a TransferError detail.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

// Stores the process-wide proxy text (replaced whole; read atomically).
void SetProxy(std::string proxy);
std::string Proxy();

// A per-request proxy selector: the proxy URL to use for `url`, or nullopt
// for a direct connection.
using ProxySelector = std::function<std::optional<std::string>(const std::string& url)>;
// Turns a proxy text into a selector; always returns a usable selector (the
// environment selector on error). Errors never quote the text.
std::pair<ProxySelector, std::optional<base::Error>> ParseProxyURL(std::string_view proxy);
// The environment selector: HTTPS_PROXY/HTTP_PROXY/NO_PROXY, upper or lower case.
ProxySelector EnvironmentProxy();

// A new transport (see above).
std::shared_ptr<Transport> NewHTTPClient();

// Writes the built-in root list as PEM to the CA bundle file in the
// configuration directory when its content differs.
base::Status InstallEmbeddedCA();

// The shared trust store (OpenSSL X509_STORE*, as an opaque pointer for the
// WebSocket code); built once, read-only afterwards.
void* RootCAPool();
// Installs the shared trust store and the distrust-after check on an OpenSSL
// SSL_CTX* (opaque here), for TLS code that does not go through Transport.
void ConfigureTLSContext(void* ssl_ctx);

}  // namespace httpclient
