/*
 * Runs an HTTP server on a loopback port inside the test process, records what clients send and
 * gives them a settable answer; it also parses recorded bodies as envelopes and offers a libcurl
 * transport. Start queues the first accept, then launches the one thread on which the handlers
 * run. Unless the mode leaves requests unanswered, each connection loops through read, record and
 * answer until an error or a request without keep-alive ends it. Test threads share the request
 * list and answer settings with that thread under one mutex, and a condition variable wakes those
 * waiting for requests.
 */
#include "support/capture_server.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace capture {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// mode and port are set before the thread starts and only read afterwards, so they need no lock;
// mu guards requests, status and answer_headers.
struct Server::Impl {
  Mode mode = Mode::kAnswer;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Request> requests;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> answer_headers;

  // Lives as long as its connection, since the async calls refer to these members until they
  // complete. The buffer may already hold the start of the next request and so must outlast a
  // single read.
  struct Session {
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
  };
  // Touched only on the io thread.
  std::list<std::shared_ptr<Session>> sessions;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<Session>(std::move(socket));
      sessions.push_back(s);
      Read(s);
      Accept();
    });
  }

  void Drop(const std::shared_ptr<Session>& s) {
    beast::error_code ignored;
    s->socket.close(ignored);
    sessions.remove(s);
  }

  void Read(const std::shared_ptr<Session>& s) {
    s->req = {};
    http::async_read(s->socket, s->buffer, s->req, [this, s](beast::error_code ec, std::size_t) {
      if (ec) {
        Drop(s);
        return;
      }
      Request r;
      r.method = std::string(s->req.method_string());
      r.target = std::string(s->req.target());
      for (const auto& f : s->req) {
        std::string name(f.name_string());
        // Names are stored in lower case so that lookups need one spelling: Content-Type becomes
        // content-type. A repeated header keeps its last value.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        r.headers[name] = std::string(f.value());
      }
      r.body = s->req.body();
      int st;
      std::vector<std::pair<std::string, std::string>> hdrs;
      {
        // The request is stored and the answer settings are copied under one lock, so a SetAnswer
        // made after a test has seen this request applies from the next one on.
        std::lock_guard lk(mu);
        requests.push_back(std::move(r));
        st = status;
        hdrs = answer_headers;
      }
      cv.notify_all();
      if (mode == Mode::kHang) return;  // keep the connection open, never answer
      s->res = {};
      s->res.result(static_cast<unsigned>(st));
      s->res.version(11);
      s->res.set(http::field::content_type, "application/json");
      for (const auto& [k, v] : hdrs) s->res.set(k, v);
      s->res.body() = R"({"id":"0"})";
      s->res.keep_alive(s->req.keep_alive());
      // Computes Content-Length from the body, so it has to follow the body assignment.
      s->res.prepare_payload();
      http::async_write(s->socket, s->res, [this, s](beast::error_code wec, std::size_t) {
        if (wec || !s->res.keep_alive()) {
          Drop(s);
          return;
        }
        Read(s);
      });
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Stops without waiting for open connections. The join has to come before impl_ is destroyed,
  // because the handlers use it.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<std::unique_ptr<Server>> Server::Start(Mode mode) {
  auto impl = std::make_unique<Impl>();
  impl->mode = mode;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("capture server: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when there is no work.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

std::string Server::DSN(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(impl_->port) + "/" + project;
}

void Server::SetAnswer(int status, std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lk(impl_->mu);
  impl_->status = status;
  impl_->answer_headers = std::move(headers);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

// Counts all requests since the start, not just new ones, and returns false when the bound runs
// out first.
bool Server::WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, bound, [&] { return impl_->requests.size() >= n; });
}

std::vector<Envelope> Server::Envelopes() const {
  std::vector<Envelope> out;
  for (const auto& r : Requests()) {
    if (auto e = ParseEnvelope(r.body)) out.push_back(std::move(*e));
  }
  return out;
}

// Expects a JSON header line, then items made of a header line and a payload of exactly "length"
// bytes, so a payload may contain newlines. With a 2-byte header and a 12-byte item header giving
// length 2, the item header starts at offset 3 and the payload at 16, which ends an 18-byte body
// exactly.
base::Result<Envelope> ParseEnvelope(const std::string& body) {
  Envelope env;
  std::size_t pos = body.find('\n');
  if (pos == std::string::npos) return base::Fail("envelope: no header line");
  env.header = QV_TRY(base::ParseJson(std::string_view(body).substr(0, pos)));
  ++pos;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) return base::Fail("envelope: item header without payload");
    Envelope::Item item;
    item.header = QV_TRY(base::ParseJson(std::string_view(body).substr(pos, nl - pos)));
    pos = nl + 1;
    if (!item.header.contains("length")) return base::Fail("envelope: item without length");
    std::size_t len = item.header["length"].get<std::size_t>();
    if (pos + len > body.size()) return base::Fail("envelope: item longer than the body");
    item.payload = QV_TRY(base::ParseJson(std::string_view(body).substr(pos, len)));
    pos += len;
    if (pos < body.size() && body[pos] == '\n') ++pos;
    env.items.push_back(std::move(item));
  }
  return env;
}

// Lets the kernel choose a port and then frees it; nothing holds it afterwards, so another process
// could take it. Returns 1 when a socket call fails.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

class CurlTransport : public httpclient::Transport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  // An HTTP error status is a normal response here; a failed transfer is what becomes an error.
  base::Result<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req) override {
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return base::Fail("curl init failed");
    httpclient::Response resp;
    curl_slist* list = nullptr;
    for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hl(list, curl_slist_free_all);
    struct Ctx {
      const base::Context* ctx;
      httpclient::Response* resp;
    } c{&ctx, &resp};
    curl_easy_setopt(h.get(), CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list);
    // A POST gets a body option even when its body is empty, so that it is sent with a length of
    // 0.
    if (!req.body.empty() || req.method == "POST") {
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    if (req.timeout.count() > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    // libcurl calls the progress function only with this set to 0; a nonzero return then aborts
    // the transfer, which is how a finished ctx cancels it.
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &c);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION,
                     +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                       return static_cast<Ctx*>(p)->ctx->Done() ? 1 : 0;
                     });
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &c);
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // libcurl always passes a size of 1, so n is the byte count.
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* p) -> size_t {
      static_cast<Ctx*>(p)->resp->body.append(d, n);
      return n;
    });
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &c);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, +[](char* d, size_t, size_t n, void* p) -> size_t {
      std::string line(d, n);
      // Splits at the first colon, so "Retry-After: 5" gives the name Retry-After and the value 5.
      // Lines without a colon, such as the blank last one, are skipped.
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        static_cast<Ctx*>(p)->resp->headers.emplace_back(line.substr(0, colon), v);
      }
      return n;
    });
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) {
      using K = httpclient::TransferError::Kind;
      // Callers can tell failures apart by kind; an abort by the progress function above arrives
      // as kCanceled.
      K kind = rc == CURLE_COULDNT_CONNECT                ? K::kConnect
               : rc == CURLE_OPERATION_TIMEDOUT           ? K::kTimeout
               : rc == CURLE_ABORTED_BY_CALLBACK          ? K::kCanceled
                                                          : K::kOther;
      return base::Fail(base::Error::Typed(httpclient::TransferError{kind}, curl_easy_strerror(rc)));
    }
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
  }
};

}  // namespace

std::shared_ptr<httpclient::Transport> NewCurlTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace capture
