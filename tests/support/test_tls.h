#pragma once
// Test helpers for TLS code: certificates made at test time with OpenSSL and
// a small loopback HTTPS/1.1 server whose answers a test scripts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.h"

namespace httpclient::testing {

// A certificate with its private key, both PEM.
struct Cert {
  std::string cert_pem;
  std::string key_pem;
  std::string der;
  // Lower-case hex SHA-256 of the DER.
  std::string sha256_hex;
};

// A self-signed CA certificate valid from `not_before` for ten years.
Cert MakeCA(const std::string& common_name, base::Time not_before = base::Time::Now().Add(-std::chrono::hours(24)));
// A server certificate issued by `ca` for `dns_names` and 127.0.0.1 (and ::1).
Cert IssueLeaf(const Cert& ca, const std::vector<std::string>& dns_names,
               base::Time not_before = base::Time::Now().Add(-std::chrono::hours(1)));

// One request as the server read it.
struct ServerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class TLSServer;

// The server side of one connection, handed to the handler.
class ServerConn {
 public:
  // Writes raw bytes; false once the peer has gone or the server stops.
  bool Write(std::string_view data);
  // Writes a whole response with Content-Length.
  bool Reply(int status, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sleeps unless the server stops first; false when it stopped.
  bool Sleep(std::chrono::milliseconds d);
  // Closes the connection after the handler returns.
  void Close() { close_ = true; }

 private:
  friend class TLSServer;
  ServerConn(TLSServer* s, void* ssl) : server_(s), ssl_(ssl) {}
  TLSServer* server_;
  void* ssl_;
  bool close_ = false;
};

struct ServerOptions {
  // Highest TLS version offered: 0 = library default, else e.g. 0x0302 (TLS 1.1).
  int max_tls_version = 0;
  // Accept TCP connections but never answer the TLS handshake.
  bool stall_handshake = false;
  // The first this many connections are closed once the client's first
  // handshake bytes arrive (a server that goes away mid-handshake).
  int close_in_handshake = 0;
  // The first this many connections speak HTTP/2 (offered through ALPN) and
  // answer every request stream with RST_STREAM INTERNAL_ERROR; later ones
  // speak HTTP/1.1 to the handler.
  int h2_reset_streams = 0;
};

class TLSServer {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerConn&)>;
  // Listens on 127.0.0.1 (ephemeral port) with `cert`; aborts the test
  // binary on setup failure.
  TLSServer(const Cert& cert, Handler handler, ServerOptions options = {});
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port>"
  std::string URL(std::string_view host = "127.0.0.1") const;
  // TCP connections accepted so far.
  int connections() const { return connections_.load(); }
  // Requests read so far (in order).
  std::vector<ServerRequest> requests() const;
  void Stop();

 private:
  friend class ServerConn;
  void AcceptLoop();
  void Serve(int fd, int index);
  bool stopping() const { return stop_.load(); }

  Handler handler_;
  ServerOptions options_;
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<ServerRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
};

// A plain HTTP proxy on 127.0.0.1 that serves CONNECT tunnels (to 127.0.0.1,
// whatever host the line names) and records each request line's method,
// target and Proxy-Authorization header; other methods are recorded and
// answered 405.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  int port() const { return port_; }
  struct Seen {
    std::string method;
    std::string target;
    std::string proxy_authorization;
  };
  std::vector<Seen> seen() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace httpclient::testing
