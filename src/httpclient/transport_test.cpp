// The transport over real TLS on loopback: requests and responses,
// connection reuse, body limits, streaming, time-outs, cancellation, proxies.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "base/context.h"
#include "httpclient/httpclient.h"
#include "httpclient/proxy_internal.h"
#include "support/test_pki.h"
#include "support/test_tls.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using testing::PKI;
using testing::ServerConn;
using testing::ServerRequest;
using testing::TLSServer;

TransferError::Kind KindOf(const base::Error& e) {
  const auto* te = e.As<TransferError>();
  return te ? te->kind : TransferError::Kind::kOther;
}

Request Req(const TLSServer& s, const std::string& path) {
  Request r;
  r.url = s.URL("localhost") + path;
  r.timeout = 10s;
  return r;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { PKI::Get(); }
  std::unique_ptr<TLSServer> Serve(TLSServer::Handler h, testing::ServerOptions o = {}) {
    return std::make_unique<TLSServer>(PKI::Get().localhost_leaf, std::move(h), o);
  }
};

TEST_F(TransportTest, RequestAndResponse) {
  auto server = Serve([](const ServerRequest& r, ServerConn& c) {
    if (r.target == "/missing") {
      c.Reply(404, "not here");
      return;
    }
    if (r.method == "HEAD") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      return;
    }
    if (r.target == "/old") {
      c.Reply(302, "", {{"Location", "/new"}});
      return;
    }
    c.Reply(201, r.method + " " + r.target + " " + r.body,
            {{"X-Echo-Agent", r.headers.count("user-agent") ? r.headers.at("user-agent") : ""},
             {"X-Content-Type", r.headers.count("content-type") ? r.headers.at("content-type") : "(none)"}});
  });
  auto t = NewHTTPClient();
  base::Context ctx;

  Request post = Req(*server, "/api/v1?x=1");
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers = {{"User-Agent", "quorvel-test/1"}, {"Content-Type", "application/json"}};
  auto r = t->Do(ctx, post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(POST /api/v1?x=1 {"a":1})");
  EXPECT_EQ(r->Header("x-echo-agent"), "quorvel-test/1");
  EXPECT_EQ(r->Header("X-CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r->Header("absent"), "");

  Request put = Req(*server, "/thing");
  put.method = "PUT";
  put.body = "data";
  r = t->Do(ctx, put);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "PUT /thing data");
  EXPECT_EQ(r->Header("X-Content-Type"), "(none)");  // no content type made up

  // A HEAD answer announces a length it does not send; no body limit applies.
  Request head = Req(*server, "/big");
  head.method = "HEAD";
  head.max_body_bytes = 1;
  r = t->Do(ctx, head);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");

  // Any status is a success of the transport.
  r = t->Do(ctx, Req(*server, "/missing"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not here");

  // Redirects are followed; the headers are those of the final response.
  r = t->Do(ctx, Req(*server, "/old"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "GET /new ");
  EXPECT_EQ(r->Header("Location"), "");
  Request no_follow = Req(*server, "/old");
  no_follow.follow_redirects = false;
  r = t->Do(ctx, no_follow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("location"), "/new");
}

TEST_F(TransportTest, KeepsConnectionsAlive) {
  auto server = Serve([](const ServerRequest&, ServerConn& c) { c.Reply(200, "x"); });
  auto t = NewHTTPClient();
  for (int i = 0; i < 4; ++i) {
    auto r = t->Do(base::Context(), Req(*server, "/"));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(server->connections(), 1);
  EXPECT_EQ(server->requests().size(), 4u);

  // Several tasks at once get their own connections; all succeed.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (t->Do(base::Context(), Req(*server, "/"))) ok.fetch_add(1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(TransportTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  auto server = Serve([](const ServerRequest&, ServerConn& c) { c.Reply(200, "x"); });
  TransportOptions o;
  o.idle_timeout = 1s;
  auto t = NewHTTPClient(o);
  ASSERT_TRUE(t->Do(base::Context(), Req(*server, "/")));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(t->Do(base::Context(), Req(*server, "/")));
  EXPECT_EQ(server->connections(), 2);
}

std::string Chunked(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
  return out + "0\r\n\r\n";
}

struct BodyCase {
  const char* name;
  bool chunked;
  std::size_t size;
  std::size_t limit;
  bool ok;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyLimitTest : public TransportTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyLimitTest, CapsTheKeptBody) {
  const BodyCase& c = GetParam();
  auto server = Serve([&](const ServerRequest&, ServerConn& conn) {
    std::string body(c.size, 'b');
    if (!c.chunked) {
      conn.Reply(200, body);
      return;
    }
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    conn.Write(Chunked({body.substr(0, c.size / 2), body.substr(c.size / 2)}));
  });
  Request req = Req(*server, "/");
  req.max_body_bytes = c.limit;
  auto r = NewHTTPClient()->Do(base::Context(), req);
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), c.size);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), TransferError::Kind::kTooLarge) << r.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyLimitTest,
                         ::testing::Values(BodyCase{"LengthOver", false, 5000, 4999, false},
                                           BodyCase{"LengthExact", false, 5000, 5000, true},
                                           BodyCase{"ChunkedOver", true, 5000, 4000, false},
                                           BodyCase{"ChunkedExact", true, 5000, 5000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, StreamsTheBody) {
  auto server = Serve([](const ServerRequest&, ServerConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      c.Write(fmt::format("{:x}\r\n{}\r\n", 1000, std::string(1000, static_cast<char>('a' + i))));
      c.Sleep(20ms);
    }
    c.Write("0\r\n\r\n");
  });
  auto t = NewHTTPClient();
  std::string got;
  int calls = 0;
  Request req = Req(*server, "/");
  req.max_body_bytes = 10;  // does not apply to a streamed body
  req.on_body = [&](std::string_view chunk) {
    got += chunk;
    ++calls;
    return true;
  };
  auto r = t->Do(base::Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.substr(4000), std::string(1000, 'e'));
  EXPECT_GE(calls, 5);

  // The receiver stops the transfer.
  req.on_body = [](std::string_view) { return false; };
  r = t->Do(base::Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransferError::Kind::kAborted) << r.error().message();
}

// Failures that end a transfer early, each against a server that misbehaves.
struct FailCase {
  const char* name = "";
  std::function<void(const ServerRequest&, ServerConn&)> handler{};
  testing::ServerOptions server{};
  TransportOptions transport{};
  std::function<void(Request&)> tweak{};
  // 0: none; else cancel (or, when `deadline`, give the context a deadline) after this long.
  std::chrono::milliseconds ctx_after{0};
  bool deadline = false;
  TransferError::Kind want = TransferError::Kind::kOther;
  const char* cause = "";  // "canceled", "deadline" or ""
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public TransportTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailureTest, EndsTheTransfer) {
  const FailCase& c = GetParam();
  auto server = Serve(c.handler, c.server);
  auto t = NewHTTPClient(c.transport);
  Request req = Req(*server, "/");
  if (c.tweak) c.tweak(req);
  base::Context ctx;
  base::CancelFunc cancel = [] {};
  std::thread canceller;
  if (c.deadline) {
    std::tie(ctx, cancel) = base::WithTimeout(base::Context(), c.ctx_after);
  } else if (c.ctx_after.count() > 0) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context());
    canceller = std::thread([&] {
      std::this_thread::sleep_for(c.ctx_after);
      cancel();
    });
  }
  auto start = std::chrono::steady_clock::now();
  auto r = t->Do(ctx, req);
  auto took = std::chrono::steady_clock::now() - start;
  if (canceller.joinable()) canceller.join();
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), c.want) << r.error().message();
  // The servers stall for a minute; the transfer must end long before.
  EXPECT_LT(took, 20s);
  if (std::string_view(c.cause) == "canceled") {
    EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
  }
  if (std::string_view(c.cause) == "deadline") {
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().message();
  }
}

void Stall(const ServerRequest&, ServerConn& c) { c.Sleep(60s); }

void Dribble(const ServerRequest&, ServerConn& c) {
  c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
  for (int i = 0; i < 600 && c.Write("x"); ++i)
    if (!c.Sleep(100ms)) return;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(
        FailCase{.name = "RequestTimeout",
                 .handler = Stall,
                 .tweak = [](Request& r) { r.timeout = 300ms; },
                 .want = TransferError::Kind::kTimeout,
                 .cause = ""},
        FailCase{.name = "TimeoutWhileStreaming",
                 .handler = Dribble,
                 .tweak = [](Request& r) { r.timeout = 500ms; },
                 .want = TransferError::Kind::kTimeout,
                 .cause = ""},
        FailCase{.name = "LowSpeed",
                 .handler = Dribble,
                 .tweak =
                     [](Request& r) {
                       r.timeout = 0ms;
                       r.low_speed_bytes = 1000;
                       r.low_speed_time = 1s;
                     },
                 .want = TransferError::Kind::kTimeout,
                 .cause = ""},
        FailCase{.name = "CancelBeforeHeaders",
                 .handler = Stall,
                 .tweak = [](Request& r) { r.timeout = 0ms; },
                 .ctx_after = 200ms,
                 .want = TransferError::Kind::kCanceled,
                 .cause = "canceled"},
        FailCase{.name = "CancelWhileStreaming",
                 .handler = Dribble,
                 .tweak = [](Request& r) { r.timeout = 0ms; },
                 .ctx_after = 300ms,
                 .want = TransferError::Kind::kCanceled,
                 .cause = "canceled"},
        FailCase{.name = "ContextDeadline",
                 .handler = Stall,
                 .tweak = [](Request& r) { r.timeout = 0ms; },
                 .ctx_after = 300ms,
                 .deadline = true,
                 .want = TransferError::Kind::kTimeout,
                 .cause = "deadline"},
        FailCase{.name = "TlsHandshakeTimeout",
                 .handler = Stall,
                 .server = {.stall_handshake = true},
                 .transport = {.tls_handshake_timeout = 300ms},
                 .tweak = [](Request& r) { r.timeout = 0ms; },
                 .want = TransferError::Kind::kTimeout,
                 .cause = ""},
        FailCase{.name = "ResponseHeaderTimeout",
                 .handler = Stall,
                 .transport = {.response_header_timeout = 300ms},
                 .tweak = [](Request& r) { r.timeout = 0ms; },
                 .want = TransferError::Kind::kTimeout,
                 .cause = ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, AlreadyEndedContextFailsAtOnce) {
  auto server = Serve([](const ServerRequest&, ServerConn& c) { c.Reply(200, "x"); });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto r = NewHTTPClient()->Do(ctx, Req(*server, "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransferError::Kind::kCanceled);
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(TransportTest, ConnectionRefused) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  Request req;
  req.url = fmt::format("https://user:pw@127.0.0.1:{}/path?token=secret", ntohs(a.sin_port));
  auto r = NewHTTPClient()->Do(base::Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransferError::Kind::kConnect) << r.error().message();
  // The error names the address but neither its credentials nor its query.
  EXPECT_NE(r.error().message().find("/path"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("pw"), std::string::npos) << r.error().message();
}

TEST_F(TransportTest, DescriptorsAreCloseOnExec) {
  // Descriptors inherited from whoever started the test are not ours to judge.
  std::set<int> inherited;
  DIR* start = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(start)) inherited.insert(std::atoi(e->d_name));
  ::closedir(start);
  std::vector<std::string> open_without;
  auto server = Serve([](const ServerRequest&, ServerConn& c) { c.Reply(200, std::string(100000, 'z')); });
  // Looked at mid-transfer, while the connection and curl's own descriptors are open.
  auto t = NewHTTPClient();
  Request req = Req(*server, "/");
  req.on_body = [&](std::string_view) {
    if (!open_without.empty()) return true;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(d) || inherited.count(fd)) continue;
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) {
        char target[256] = {0};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ::readlink(link.c_str(), target, sizeof target - 1);
        open_without.push_back(std::string(e->d_name) + " -> " + target);
      }
    }
    ::closedir(d);
    return true;
  };
  auto r = t->Do(base::Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& s : open_without) ADD_FAILURE() << "descriptor without close-on-exec: " << s;
}

TEST_F(TransportTest, UsesTheConfiguredProxyWithItsCredentials) {
  auto server = Serve([](const ServerRequest& r, ServerConn& c) { c.Reply(200, "via " + r.target); });
  testing::ConnectProxy proxy;
  SetProxy(fmt::format("http://alice:s3cret@127.0.0.1:{}", proxy.port()));
  auto t = NewHTTPClient();
  SetProxy("");  // the transport keeps the proxy it was built with
  auto r = t->Do(base::Context(), Req(*server, "/p"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via /p");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, fmt::format("localhost:{}", server->port()));
  EXPECT_EQ(seen[0].proxy_authorization, "Basic YWxpY2U6czNjcmV0");  // alice:s3cret

  // A transport built without a proxy goes direct.
  r = NewHTTPClient()->Do(base::Context(), Req(*server, "/d"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(proxy.seen().size(), 1u);

  // A caller's own proxy text, parsed and handed over in the options.
  auto [selector, err] = ParseProxyURL(fmt::format("http://127.0.0.1:{}", proxy.port()));
  ASSERT_FALSE(err);
  TransportOptions o;
  o.proxy = selector;
  r = NewHTTPClient(o)->Do(base::Context(), Req(*server, "/o"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(proxy.seen().size(), 2u);
  EXPECT_EQ(proxy.seen()[1].proxy_authorization, "");
}

// A proxy setting that is missing, blank or refused leaves the environment's
// proxy rules in force, as they stood when the transport was built.
struct EnvFallbackCase {
  const char* name;
  const char* setting;
  bool complains;  // one line on standard error
};
void PrintTo(const EnvFallbackCase& c, std::ostream* os) { *os << c.name; }

class EnvironmentFallbackTest : public TransportTest, public ::testing::WithParamInterface<EnvFallbackCase> {};

TEST_P(EnvironmentFallbackTest, GoesThroughTheEnvironmentProxy) {
  const EnvFallbackCase& c = GetParam();
  const char* vars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : vars) {
    const char* old = std::getenv(v);
    saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(v);
  }
  // A name that is not loopback, so the environment's rules apply; the
  // proxy reaches the server on loopback whatever the name.
  TLSServer server(testing::IssueLeaf(PKI::Get().trusted_ca, {"appliance.test"}),
                   [](const ServerRequest& r, ServerConn& conn) { conn.Reply(200, "via " + r.target); });
  testing::ConnectProxy proxy;
  ::setenv("HTTPS_PROXY", fmt::format("127.0.0.1:{}", proxy.port()).c_str(), 1);  // no scheme: http://

  internal::ResetProxyComplaintForTesting();
  SetProxy(c.setting);
  ::testing::internal::CaptureStderr();
  auto t = NewHTTPClient();
  std::string complaint = ::testing::internal::GetCapturedStderr();
  SetProxy("");
  ::unsetenv("HTTPS_PROXY");  // read when the transport was built

  Request req;
  req.url = fmt::format("https://appliance.test:{}/e", server.port());
  req.timeout = 10s;
  auto r = t->Do(base::Context(), req);
  for (auto& [n, v] : saved) {
    if (v)
      ::setenv(n.c_str(), v->c_str(), 1);
    else
      ::unsetenv(n.c_str());
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via /e");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, fmt::format("appliance.test:{}", server.port()));
  EXPECT_EQ(seen[0].proxy_authorization, "");
  EXPECT_EQ(!complaint.empty(), c.complains) << complaint;
  EXPECT_EQ(complaint.find("hunter2"), std::string::npos) << complaint;
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentFallbackTest,
                         ::testing::Values(EnvFallbackCase{"NoSetting", "", false},
                                           EnvFallbackCase{"Blanks", "  \t", false},
                                           EnvFallbackCase{"UnsupportedScheme", "ftp://bob:hunter2@127.0.0.1:1", true},
                                           EnvFallbackCase{"BareHostPort", "bob:hunter2@127.0.0.1:1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace httpclient

namespace httpclient {
namespace {

int conn_port_for_test = 0;

// Redirects through a CONNECT proxy, so that names other than loopback ones
// reach the test server on 127.0.0.1. Plain-HTTP requests reach the proxy as
// "GET http://..." lines, which it records (and refuses).
struct RedirectCase {
  const char* name;
  const char* origin_host;  // host of the first request
  const char* location;     // "{port}" stands for the TLS server's port
  bool followed;            // else refused with kRedirectRefused
  const char* plain_request;  // a plain request line the proxy must have seen, or ""
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectTest : public TransportTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, FollowsOnlyToHTTPS) {
  const RedirectCase& c = GetParam();
  TLSServer server(testing::IssueLeaf(PKI::Get().trusted_ca, {"appliance.test", "other.test", "localhost"}),
                   [&](const ServerRequest& r, ServerConn& conn) {
                     if (r.target == "/start") {
                       std::string loc = c.location;
                       if (auto p = loc.find("{port}"); p != std::string::npos)
                         loc.replace(p, 6, std::to_string(conn_port_for_test));
                       conn.Reply(302, "moved", {{"Location", loc}});
                       return;
                     }
                     conn.Reply(200, "final " + r.target);
                   });
  conn_port_for_test = server.port();
  testing::ConnectProxy proxy;
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  TransportOptions o;
  o.proxy = [proxy_url](const std::string&) { return std::optional<std::string>(proxy_url); };
  auto t = NewHTTPClient(o);
  Request req;
  req.url = fmt::format("https://{}:{}/start", c.origin_host, server.port());
  req.timeout = 10s;
  req.headers = {{"User-Agent", "quorvel-test; bios-uuid-not-for-plain-hops"}};
  auto r = t->Do(base::Context(), req);
  std::vector<std::string> plain;
  for (const auto& s : proxy.seen())
    if (s.method != "CONNECT") plain.push_back(s.method + " " + s.target);
  if (c.followed) {
    ASSERT_TRUE(r) << r.error().message();
    if (std::string_view(c.plain_request).empty()) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "final /final");
    }
  } else {
    ASSERT_FALSE(r) << r->status << " " << r->body;
    EXPECT_EQ(KindOf(r.error()), TransferError::Kind::kRedirectRefused) << r.error().message();
    EXPECT_NE(r.error().message().find("redirect refused"), std::string::npos) << r.error().message();
    EXPECT_FALSE(IsTransientError(r.error()));
  }
  if (std::string_view(c.plain_request).empty()) {
    EXPECT_TRUE(plain.empty()) << plain.front();
  } else {
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], c.plain_request);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(
        RedirectCase{"HTTPSToHTTPS", "appliance.test", "https://other.test:{port}/final", true, ""},
        RedirectCase{"HTTPSToPlain", "appliance.test", "http://plain.test:9/final", false, ""},
        RedirectCase{"HTTPSToPlainLoopback", "appliance.test", "http://127.0.0.1:9/final", false, ""},
        RedirectCase{"LoopbackToPlainElsewhere", "localhost", "http://plain.test:9/final", false, ""},
        RedirectCase{"LoopbackToPlainLoopback", "localhost", "http://localhost:9/final", true,
                     "GET http://localhost:9/final"},
        RedirectCase{"HTTPSToOtherScheme", "appliance.test", "ftp://other.test/final", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace httpclient

namespace httpclient {
namespace {

// Failures a later attempt may not meet again are transient; the transport
// says so from libcurl's code, whatever the text.
struct TransientCase {
  const char* name;
  testing::ServerOptions server;
  std::function<void(const ServerRequest&, ServerConn&)> handler;
  bool untrusted_leaf;
  CURLcode want_code;
  bool transient;
};
void PrintTo(const TransientCase& c, std::ostream* os) { *os << c.name; }

class TransientTest : public TransportTest, public ::testing::WithParamInterface<TransientCase> {};

TEST_P(TransientTest, ClassifiesByLibcurlsCode) {
  const TransientCase& c = GetParam();
  auto handler = c.handler ? c.handler : [](const ServerRequest&, ServerConn& conn) { conn.Reply(200, "ok"); };
  TLSServer server(c.untrusted_leaf ? testing::IssueLeaf(PKI::Get().untrusted_ca, {"localhost"})
                                    : PKI::Get().localhost_leaf,
                   handler, c.server);
  auto r = NewHTTPClient()->Do(base::Context(), Req(server, "/"));
  ASSERT_FALSE(r) << r->status;
  const auto* te = r.error().As<TransferError>();
  ASSERT_NE(te, nullptr) << r.error().message();
  EXPECT_EQ(te->curl_code, static_cast<int>(c.want_code)) << r.error().message();
  EXPECT_EQ(IsTransient(*te), c.transient) << r.error().message();
  EXPECT_EQ(IsTransientError(base::Error::Wrap(r.error(), "request failed")), c.transient);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransientTest,
    ::testing::Values(
        TransientCase{"ClosedDuringTheHandshake", {.close_in_handshake = 1}, nullptr, false, CURLE_SSL_CONNECT_ERROR,
                      true},
        TransientCase{"BodyCutShort", {},
                      [](const ServerRequest&, ServerConn& conn) {
                        conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
                        conn.Close();
                      },
                      false, CURLE_PARTIAL_FILE, true},
        TransientCase{"EmptyReply", {}, [](const ServerRequest&, ServerConn& conn) { conn.Close(); }, false,
                      CURLE_GOT_NOTHING, true},
        TransientCase{"HTTP2StreamReset", {.h2_reset_streams = 1}, nullptr, false, CURLE_HTTP2_STREAM, true},
        TransientCase{"UntrustedCertificate", {}, nullptr, true, CURLE_PEER_FAILED_VERIFICATION, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferErrorTest, KindsThatAreNeverTransient) {
  using K = TransferError::Kind;
  for (K k : {K::kCanceled, K::kAborted, K::kTooLarge, K::kRedirectRefused})
    EXPECT_FALSE(IsTransient(TransferError{k, CURLE_RECV_ERROR})) << static_cast<int>(k);
  EXPECT_TRUE(IsTransient(TransferError{K::kTimeout, 0}));  // the transport's own limits
  EXPECT_FALSE(IsTransient(TransferError{K::kOther, 0}));
  EXPECT_FALSE(IsTransientError(base::Error("connection reset by peer")));  // text alone decides nothing
}

}  // namespace
}  // namespace httpclient

namespace httpclient {
namespace {

// A password with characters that end an authority early never shows in the
// transport's error text.
TEST(TransportErrorText, NeverShowsTheCredentials) {
  for (const char* url : {"https://svc:pa/ss@127.0.0.1:1/api", "https://svc:pa?ss@127.0.0.1:1/api",
                          "https://svc:pa#ss@127.0.0.1:1/api", "https://svc:it's@127.0.0.1:1/api",
                          "https://svc:pass@127.0.0.1:1/api?token=t0k"}) {
    Request req;
    req.url = url;
    req.timeout = 5s;
    auto r = NewHTTPClient()->Do(base::Context(), req);
    ASSERT_FALSE(r) << url;
    const std::string& text = r.error().message();
    EXPECT_EQ(text.find("svc"), std::string::npos) << text;
    EXPECT_EQ(text.find("ss@"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0k"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:1/api"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace httpclient
