// The dial of the WebSocket connection: address and proxy selection, TCP,
// the proxy's CONNECT tunnel, TLS on the agent's trust store and the
// WebSocket handshake, under one deadline.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "config/redact.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "websocket/stream_internal.h"

namespace websocket::internal {

namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Gives -1 for anything but a hex digit, so a caller must test the sign before using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes the user information of an address; a malformed escape
// stays as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a "%4" at the end is copied as it stands. For
    // "%40", hi is 4 and lo is 0, giving 64, the character '@'.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment then passes the percent sign.
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string Base64(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the resize below then drops the NUL,
  // which the returned length does not count.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The query of an address ("?a=b", or empty), which the URL reader drops.
std::string QueryOf(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = url.substr(q);
  // A fragment is not part of what is sent to a server: "?a=b#c" yields "?a=b", and a lone "?"
  // counts as no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  return rest.size() > 1 ? std::string(rest) : std::string();
}

// A colon can only come from an IPv6 literal here, which needs brackets so that a port can follow
// it unambiguously.
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Why the TLS handshake failed: the library's reason, the verification
// result and the distrust-after check's finding.
std::string TLSFailureText(SSL* ssl, const beast::error_code& ec) {
  std::string text = ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += fmt::format(" (certificate verification: {})", X509_verify_cert_error_string(verify));
  if (std::string distrust = httpclient::TakeDistrustFailure(); !distrust.empty()) text += " (" + distrust + ")";
  return text;
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(const std::string& url) {
  auto u = httpclient::internal::ParseURL(url);
  if (!u) return base::FailWrap(u.error(), "WebSocket address does not parse");
  if (base::AsciiLower(u->scheme) != "wss") return base::Fail("the WebSocket address must be a wss:// address");
  if (!u->has_authority || u->host.empty()) return base::Fail("the WebSocket address has no host");
  Endpoint e;
  e.host = u->host;
  e.port = u->port.empty() ? "443" : u->port;
  e.host_is_ip = httpclient::ParseIPAddress(e.host).has_value();
  // The default port is left out and any other is appended, so port 8443 ends up as ":8443" after
  // the host.
  e.host_header = Bracketed(e.host) + (e.port == "443" ? "" : ":" + e.port);
  // An empty path still needs the leading slash: with the query "?a=b" the target becomes "/?a=b".
  e.target = (u->path.empty() ? "/" : u->path) + QueryOf(url);
  return e;
}

// Three outcomes: an error, an empty optional for a direct connection, or the proxy to tunnel
// through. A setting that is not blank replaces the environment's choice entirely.
base::Result<std::optional<ProxyEndpoint>> SelectProxy(const std::string& setting, const std::string& url,
                                                       std::optional<base::Error>* warning) {
  std::optional<std::string> chosen;
  std::string trimmed(base::TrimSpace(setting));
  if (!trimmed.empty()) {
    auto [selector, err] = httpclient::ParseProxyURL(trimmed);
    // A parse error here is only a warning: the selector that came with it still decides. The
    // caller may pass null to ignore it.
    if (err && warning) *warning = *err;
    chosen = selector(url);
  } else {
    chosen = httpclient::EnvironmentProxy()(url);
  }
  if (!chosen || chosen->empty()) return std::optional<ProxyEndpoint>();
  auto u = httpclient::internal::ParseURL(*chosen);
  if (!u) return base::FailWrap(u.error(), "proxy address does not parse");
  std::string scheme = base::AsciiLower(u->scheme);
  if (scheme != "http")
    return base::Failf("a {} proxy cannot carry the WebSocket link (only http:// proxies can)",
                       scheme.empty() ? std::string("scheme-less") : scheme);
  if (u->host.empty()) return base::Fail("proxy address has no host");
  ProxyEndpoint p;
  p.host = u->host;
  p.port = u->port.empty() ? "80" : u->port;
  if (u->has_userinfo) {
    // Basic authentication encodes the raw user name and password, so the escapes are undone
    // first. The colon is present even when the password is empty.
    std::string credentials = PercentDecode(u->user) + ":" + PercentDecode(u->password);
    p.authorization = "Basic " + Base64(credentials);
  }
  p.display = config::RedactURL(httpclient::internal::URLForDisplay(*chosen));
  return std::optional<ProxyEndpoint>(std::move(p));
}

// The first reason wins, and a finished dial ignores the call. Cancelling the resolver or closing
// the socket makes the pending operation fail, and finish then reports the reason stored here.
// Both pointers are null before Dial sets them and after it ends. No lock is taken, so this must
// not run concurrently with the dial.
void DialControl::Abort(base::Error why) {
  if (done_ || aborted_) return;
  aborted_ = std::move(why);
  if (resolver_) resolver_->cancel();
  if (tcp_) tcp_->close();
}

std::unique_ptr<net::ssl::context> MakeTLSContext() {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  // An SSL object copies its settings from the context when it is created, so this has to happen
  // before Dial builds a stream on it.
  httpclient::ConfigureTLSContext(ctx->native_handle());
  return ctx;
}

// The io_context and the TLS context are held by reference and must outlive the coroutine; the
// request and control live in its frame. Each exit goes through finish first.
net::awaitable<DialOutcome> Dial(net::io_context& ioc, net::ssl::context& tls, DialRequest req,
                                 std::shared_ptr<DialControl> control) {
  DialOutcome out;
  auto ex = ioc.get_executor();
  auto stream = std::make_unique<Stream>(ex, tls);
  // Refers into the heap object, so it stays valid when finish moves the owning pointer.
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(*stream);
  tcp::resolver resolver(ex);
  control->resolver_ = &resolver;
  control->tcp_ = &tcp_layer;

  // The deadline's handler may run after this frame is gone: it holds the
  // control, which knows whether the dial is done.
  net::steady_timer deadline(ex);
  deadline.expires_after(req.timeout);
  deadline.async_wait([control, timeout = req.timeout](const beast::error_code& ec) {
    // Cancelling the timer delivers an error code, which is ignored. An expiry already queued at
    // that moment still arrives without one, and Abort then stops at done_.
    if (!ec) control->Abort(base::Errorf("WebSocket dial timed out after {}", timeout));
  });
  // Marks the dial done and clears the pointers before anything else, so a late Abort cannot touch
  // a resolver that is gone or a stream already handed over.
  auto finish = [&](std::optional<base::Error> err) {
    control->done_ = true;
    control->resolver_ = nullptr;
    control->tcp_ = nullptr;
    deadline.cancel();
    if (err) {
      // After an abort the operation's own error only says that it was cancelled, so the stored
      // reason replaces it.
      if (control->aborted_) err = *control->aborted_;
      tcp_layer.close();
      out.error = std::move(err);
    } else {
      out.stream = std::move(stream);
    }
  };

  beast::error_code ec;
  // An Abort made before the pointers were set could only record its reason, so it is honoured
  // here, before any network work.
  if (control->aborted_) {  // ended before it began
    finish(*control->aborted_);
    co_return out;
  }
  const Endpoint& ep = req.endpoint;
  // With a proxy only the proxy's name is resolved here; the target's name travels in the CONNECT
  // request for the proxy to resolve.
  const std::string& dial_host = req.proxy ? req.proxy->host : ep.host;
  const std::string& dial_port = req.proxy ? req.proxy->port : ep.port;
  auto addresses = co_await resolver.async_resolve(dial_host, dial_port, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    finish(base::Errorf("resolve {}: {}", req.proxy ? "the proxy" : Bracketed(ep.host), ec.message()));
    co_return out;
  }
  // Tries the resolved addresses in turn until one connects.
  co_await tcp_layer.async_connect(addresses, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    finish(base::Errorf("connect to {}: {}", req.proxy ? req.proxy->display : ep.host_header, ec.message()));
    co_return out;
  }
  // Sends small frames without waiting to fill a packet. A failure is harmless, as the next
  // awaited operation overwrites ec.
  tcp_layer.socket().set_option(tcp::no_delay(true), ec);

  if (req.proxy) {
    // CONNECT needs the port spelled out even when it is 443, unlike host_header.
    const std::string authority = Bracketed(ep.host) + ":" + ep.port;
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    if (!req.proxy->authorization.empty()) connect.set(http::field::proxy_authorization, req.proxy->authorization);
    co_await http::async_write(tcp_layer, connect, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      finish(base::Errorf("proxy {}: send CONNECT: {}", req.proxy->display, ec.message()));
      co_return out;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    parser.header_limit(16 * 1024);
    co_await http::async_read_header(tcp_layer, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      finish(base::Errorf("proxy {}: read the CONNECT answer: {}", req.proxy->display, ec.message()));
      co_return out;
    }
    // Any 2xx status opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and ends the dial.
    if (parser.get().result_int() / 100 != 2) {
      finish(base::Errorf("proxy {} refused the tunnel: HTTP {}", req.proxy->display, parser.get().result_int()));
      co_return out;
    }
    // The TLS layer reads from the socket, not from this buffer, so bytes read past the answer's
    // header would be lost to it. In TLS the client speaks first, so none are expected.
    if (buffer.size() != 0) {
      finish(base::Errorf("proxy {} sent data before the tunnel was up", req.proxy->display));
      co_return out;
    }
  }

  beast::ssl_stream<beast::tcp_stream>& tls_layer = stream->next_layer().next_layer();
  SSL* ssl = tls_layer.native_handle();
  // The expected identity is the target's, even through a proxy, and must be set before the
  // handshake. Without it a valid certificate for another host would pass the check. An IP address
  // is matched against the certificate's addresses and sends no server name, since SNI carries
  // only DNS names.
  if (ep.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, ep.host.c_str());
    // A wildcard must fill a whole label: "*.name" can match, "f*.name" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, ep.host.c_str());
  }
  (void)httpclient::TakeDistrustFailure();
  co_await tls_layer.async_handshake(net::ssl::stream_base::client,
                                                 net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    finish(base::Errorf("TLS handshake with {}: {}", ep.host_header, TLSFailureText(ssl, ec)));
    co_return out;
  }

  // Deadlines and pings are the client's own.
  stream->set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
  // Runs while the upgrade request is being built. Because set replaces, the last of several
  // headers with the same name wins.
  stream->set_option(ws::stream_base::decorator([headers = req.headers](ws::request_type& r) {
    for (const auto& [name, value] : headers) r.set(name, value);
  }));
  ws::response_type answer;
  co_await stream->async_handshake(answer, ep.host_header, ep.target, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    // Here the server did answer, just not with an upgrade, so its HTTP status tells more than the
    // error text.
    if (ec == ws::error::upgrade_declined)
      finish(base::Errorf("WebSocket handshake refused: HTTP {}", answer.result_int()));
    else
      finish(base::Errorf("WebSocket handshake: {}", ec.message()));
    co_return out;
  }
  // An abort can land after the operation succeeded but before this coroutine resumes. ec is then
  // clear although the socket is closed, and without this check a dead stream would be returned as
  // a success.
  if (control->aborted_) {  // aborted just as the handshake completed
    finish(*control->aborted_);
    co_return out;
  }
  finish(std::nullopt);
  co_return out;
}

}  // namespace websocket::internal
