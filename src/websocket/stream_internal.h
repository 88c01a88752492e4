#pragma once
// Internals of the WebSocket connection shared by its .cpp files: the
// stream type and the dial. Included only by src/websocket/*.cpp (it pulls
// Boost.Beast, Asio and OpenSSL in); nothing outside this directory may
// include it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/error.h"

namespace websocket::internal {

namespace net = boost::asio;
namespace beast = boost::beast;

// The TLS layer under the WebSocket stream. It only forwards to Beast's
// ssl_stream; it exists for its teardown (below).
class TlsLayer {
 public:
  using next_layer_type = beast::ssl_stream<beast::tcp_stream>;
  using executor_type = next_layer_type::executor_type;

  TlsLayer(const net::any_io_executor& ex, net::ssl::context& ctx) : stream_(ex, ctx) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  next_layer_type& next_layer() noexcept { return stream_; }
  const next_layer_type& next_layer() const noexcept { return stream_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return stream_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return stream_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  next_layer_type stream_;
};

// The WebSocket stream's teardown after a close: the TCP connection is
// closed at once, without the TLS closing exchange. Beast's own teardown
// waits for the peer's close_notify and, when that exchange fails (a peer
// that drops the line, a proxy that holds it), reports the teardown's error
// in place of why the connection ended (the close code, an invalid opcode).
inline void teardown(beast::role_type, TlsLayer& layer, beast::error_code& ec) {
  beast::get_lowest_layer(layer).close();
  ec = {};
}
template <class Handler>
void async_teardown(beast::role_type, TlsLayer& layer, Handler&& handler) {
  beast::get_lowest_layer(layer).close();
  net::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

using Stream = beast::websocket::stream<TlsLayer>;

// The parts of a wss:// address the dial needs.
struct Endpoint {
  std::string host;         // without brackets
  std::string port;         // "443" when the address has none
  std::string host_header;  // "host" or "host:port" (IPv6 in brackets)
  std::string target;       // path and query, at least "/"
  bool host_is_ip = false;  // verified as an IP address, no SNI
};
// Reads a wss:// address (ws:// is refused: the link always runs over TLS).
// Errors never quote the address.
base::Result<Endpoint> ParseEndpoint(const std::string& url);

// An HTTP CONNECT proxy.
struct ProxyEndpoint {
  std::string host;
  std::string port;              // "80" when the setting has none
  std::string authorization;     // "Basic ..." when the setting carries credentials; never logged
  std::string display;           // the address with its credentials masked, for log lines
};
// The proxy for a dial of `url`: the setting when it is not blank, else the
// environment's (HTTPS_PROXY, NO_PROXY); nullopt for a direct dial. A
// setting that does not parse falls back to the environment and `warning`
// receives why. Fails for a proxy this dialer cannot speak (only http://).
base::Result<std::optional<ProxyEndpoint>> SelectProxy(const std::string& setting, const std::string& url,
                                                       std::optional<base::Error>* warning);

struct DialRequest {
  Endpoint endpoint;
  std::optional<ProxyEndpoint> proxy;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::nanoseconds timeout{};
};

struct DialOutcome {
  std::unique_ptr<Stream> stream;   // set on success: handshake done, ready to read
  std::optional<base::Error> error;  // set on failure
};

// A dial in progress, shared with whoever may end it early (the deadline,
// Close). Used on the I/O thread only.
class DialControl {
 public:
  // Ends the dial now: it fails with `why` (unless it has just finished).
  void Abort(base::Error why);

 private:
  friend net::awaitable<DialOutcome> Dial(net::io_context&, net::ssl::context&, DialRequest,
                                          std::shared_ptr<DialControl>);
  bool done_ = false;
  std::optional<base::Error> aborted_;
  net::ip::tcp::resolver* resolver_ = nullptr;
  beast::tcp_stream* tcp_ = nullptr;
};

// Resolves, connects (through the proxy's tunnel when there is one), makes
// the TLS handshake with the shared trust store and the WebSocket
// handshake, all within `timeout`. Runs on `ioc`'s thread.
net::awaitable<DialOutcome> Dial(net::io_context& ioc, net::ssl::context& tls, DialRequest request,
                                 std::shared_ptr<DialControl> control);

// A TLS client context on the agent's trust store (TLS 1.2+, peer
// verification, distrust-after check).
std::unique_ptr<net::ssl::context> MakeTLSContext();

}  // namespace websocket::internal
