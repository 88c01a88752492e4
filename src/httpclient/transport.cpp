// The libcurl transport behind NewHTTPClient.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "config/redact.h"
#include "httpclient/httpclient.h"
#include "httpclient/proxy_internal.h"
#include "httpclient/roots.h"
#include "httpclient/url.h"
#include "logger/logger.h"
#include "os/socket.h"

namespace httpclient {

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < k.size() && eq; ++i)
      eq = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (eq) return v;
  }
  return {};
}

namespace internal {
namespace {

std::once_flag g_curl_init;
void GlobalInit() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::atomic<bool> g_complained{false};

}  // namespace

std::string ProxyComplaint(std::string_view proxy_text, const base::Error& err) {
  std::string_view t = TrimSpace(proxy_text);
  std::string shown = config::RedactURL(t);
  // A last guard: whatever the masking did, the password itself never shows.
  ProxyParse p = ParseProxyText(t);
  if (!p.password.empty() && shown.find(p.password) != std::string::npos) shown = "(not shown)";
  if (std::size_t at = t.rfind('@'); at != std::string_view::npos) {
    std::string_view secret = t.substr(0, at);
    if (std::size_t sep = secret.find("://"); sep != std::string_view::npos) secret = secret.substr(sep + 3);
    if (std::size_t colon = secret.find(':'); colon != std::string_view::npos) {
      std::string_view pw = secret.substr(colon + 1);
      if (!pw.empty() && shown.find(pw) != std::string::npos) shown = "(not shown)";
    }
  }
  // One line, whatever the text holds.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return fmt::format("quorvel-agent: ignoring proxy setting \"{}\": {}; using the environment's proxy settings", shown,
                     err.message());
}

void ResetProxyComplaintForTesting() { g_complained.store(false); }

namespace {

using SteadyClock = std::chrono::steady_clock;

// DNS and TLS-session caches shared by the handles of one transport (both
// are safe to share between threads under the lock callbacks).
class Share {
 public:
  Share() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static std::mutex& MutexFor(Share* s, curl_lock_data d) {
    if (d == CURL_LOCK_DATA_DNS) return s->dns_mu_;
    if (d == CURL_LOCK_DATA_SSL_SESSION) return s->ssl_mu_;
    return s->other_mu_;
  }
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) { MutexFor(static_cast<Share*>(p), d).lock(); }
  static void Unlock(CURL*, curl_lock_data d, void* p) { MutexFor(static_cast<Share*>(p), d).unlock(); }

  CURLSH* share_;
  std::mutex dns_mu_, ssl_mu_, other_mu_;
};

// One easy handle with its own multi handle; the multi handle keeps the
// slot's one idle connection between requests.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  SteadyClock::time_point last_used;

  Slot() {
    // A multi handle opens a socket pair of its own without close-on-exec;
    // mark whatever sockets appeared meanwhile (others' are close-on-exec
    // already, so marking them too is harmless).
    std::vector<os::SocketHandle> before = os::ListSockets();
    multi = curl_multi_init();
    for (os::SocketHandle s : os::ListSockets())
      if (std::find(before.begin(), before.end(), s) == before.end()) (void)os::SetNoInherit(s);
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// What one transfer records from curl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  Response resp;
  bool header_seen = false;
  long current_status = 0;
  bool too_large = false;
  bool aborted_by_caller = false;
  // When the latest TLS handshake began (curl builds the TLS context once
  // the TCP connection is up).
  std::optional<SteadyClock::time_point> tls_started;
  // The redirect check: the address of the hop before the one being made,
  // how many redirects were checked, and the target of a refused one.
  CURL* easy = nullptr;
  std::string hop_url;
  long hops_checked = 0;
  std::optional<std::string> refused_redirect;
};

bool IsRedirect(long status) { return status >= 300 && status < 400; }

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start over.
    t->resp.headers.clear();
    t->header_seen = true;
    std::size_t sp = line.find(' ');
    t->current_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) return size * n;
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->resp.headers.empty()) t->resp.headers.back().second += " " + std::string(TrimSpace(line));
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::string value(TrimSpace(line.substr(colon + 1)));
  if (!t->req->on_body && t->req->method != "HEAD" && t->current_status >= 200 && !IsRedirect(t->current_status) &&
      AsciiLower(name) == "content-length") {
    char* end = nullptr;
    unsigned long long len = std::strtoull(value.c_str(), &end, 10);
    if (end && *end == '\0' && len > t->req->max_body_bytes) {
      t->too_large = true;
      return 0;
    }
  }
  t->resp.headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->aborted_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->resp.body.size() + len > t->req->max_body_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp.body.append(data, len);
  return len;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  return t->ctx->Done() ? 1 : 0;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* p) {
  ConfigureTLSContext(ssl_ctx);
  static_cast<Transfer*>(p)->tls_started = SteadyClock::now();
  return CURLE_OK;
}

// Runs once the connection of each hop is up and before its request is
// sent: a redirect that would leave HTTPS (other than between loopback
// addresses) ends the transfer here, so nothing reaches its target.
int OnPrereq(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  char* url = nullptr;
  long redirects = 0;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  std::string current = url ? url : "";
  if (redirects > t->hops_checked) {
    if (!RedirectAllowed(t->hop_url, current)) {
      t->refused_redirect = current;
      return CURL_PREREQFUNC_ABORT;
    }
    t->hops_checked = redirects;
  }
  t->hop_url = std::move(current);
  return CURL_PREREQFUNC_OK;
}

// Connection sockets are opened here so that child processes never inherit them.
curl_socket_t OnOpenSocket(void*, curlsocktype purpose, curl_sockaddr* addr) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto s = os::OpenSocket(addr->family, addr->socktype, addr->protocol);
  return s ? static_cast<curl_socket_t>(*s) : CURL_SOCKET_BAD;
}

TransferError::Kind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransferError::Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferError::Kind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return TransferError::Kind::kTls;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransferError::Kind::kCanceled;
    default:
      return TransferError::Kind::kOther;
  }
}

const char* Phrase(TransferError::Kind k) {
  switch (k) {
    case TransferError::Kind::kConnect: return "connection failed";
    case TransferError::Kind::kTls: return "TLS failure";
    case TransferError::Kind::kTimeout: return "timeout";
    case TransferError::Kind::kAborted: return "transfer aborted by the receiver";
    case TransferError::Kind::kTooLarge: return "response body too large";
    case TransferError::Kind::kCanceled: return "request canceled";
    case TransferError::Kind::kRedirectRefused: return "redirect refused";
    case TransferError::Kind::kOther: break;
  }
  return "transfer failed";
}

class CurlTransport final : public Transport {
 public:
  CurlTransport(TransportOptions opts, ProxySelector selector)
      : opts_(opts), selector_(std::move(selector)), share_(std::make_unique<Share>()) {}

  ~CurlTransport() override {
    idle_.clear();  // before the share they use
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override;

 private:
  std::unique_ptr<Slot> Acquire(const std::string& key);
  void Release(std::unique_ptr<Slot> slot);
  void SetOptions(CURL* e, const Request& req, Transfer& t, const std::optional<std::string>& proxy,
                  curl_slist* headers, char* errbuf);

  const TransportOptions opts_;
  const ProxySelector selector_;
  std::unique_ptr<Share> share_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // oldest first
};

std::unique_ptr<Slot> CurlTransport::Acquire(const std::string& key) {
  std::vector<std::unique_ptr<Slot>> expired;
  std::unique_ptr<Slot> found;
  {
    std::lock_guard lk(mu_);
    auto now = SteadyClock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used > opts_.idle_timeout) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        found = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  expired.clear();  // closes their connections outside the lock
  if (!found) {
    found = std::make_unique<Slot>();
    found->key = key;
  }
  return found;
}

void CurlTransport::Release(std::unique_ptr<Slot> slot) {
  std::vector<std::unique_ptr<Slot>> dropped;
  {
    std::lock_guard lk(mu_);
    slot->last_used = SteadyClock::now();
    const std::string key = slot->key;
    idle_.push_back(std::move(slot));
    int same = 0;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
      if ((*it)->key == key) ++same;
    for (auto it = idle_.begin(); it != idle_.end() && same > std::max(opts_.max_idle_per_host, 0);) {
      if ((*it)->key == key) {
        dropped.push_back(std::move(*it));
        it = idle_.erase(it);
        --same;
      } else {
        ++it;
      }
    }
    while (static_cast<int>(idle_.size()) > std::max(opts_.max_idle_connections, 0)) {
      dropped.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
}

void CurlTransport::SetOptions(CURL* e, const Request& req, Transfer& t, const std::optional<std::string>& proxy,
                               curl_slist* headers, char* errbuf) {
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_SHARE, share_->get());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.follow_redirects) {
    // Plain HTTP is a possible redirect target only from a loopback origin;
    // OnPrereq checks every hop (a loopback origin may redirect elsewhere first).
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, IsLoopbackHost(URLHost(req.url)) ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  t.easy = e;
  t.hop_url = req.url;
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

  // TLS: 1.2 or later, peer and host always verified against the shared store.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The shared trust store is set in OnSslContext: libcurl must not read its
  // own CA file or directory for every new TLS context first.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // Connections.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, opts_.tcp_keepalive.count() > 0 ? 1L : 0L);
  if (opts_.tcp_keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.tcp_keepalive.count()));
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(opts_.idle_timeout.count(), 1)));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts_.expect_continue_timeout.count()));
  if (opts_.accept_compression) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  // The proxy is always decided here; "" keeps curl from reading the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

  // Limits.
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  std::optional<std::chrono::milliseconds> limit;
  if (req.timeout.count() > 0) limit = req.timeout;
  if (auto rem = t.ctx->Remaining()) {
    auto ms = std::max(std::chrono::ceil<std::chrono::milliseconds>(*rem), std::chrono::milliseconds(1));
    if (!limit || ms < *limit) limit = ms;
  }
  if (limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
  }

  // Method and body.
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
}

std::string PoolKey(const std::string& url, const std::optional<std::string>& proxy) {
  auto u = ParseURL(url);
  std::string key = proxy ? *proxy : std::string();
  key += '|';
  if (u) key += AsciiLower(u->scheme) + "://" + AsciiLower(u->host) + ":" + u->port;
  return key;
}

base::Result<Response> CurlTransport::Do(const base::Context& ctx, const Request& req) {
  const std::string shown = URLForDisplay(req.url);
  auto fail = [&](TransferError::Kind kind, std::string detail, const base::Error* cause = nullptr,
                  int curl_code = 0) {
    std::string msg = fmt::format("{} \"{}\": {}", req.method, shown, Phrase(kind));
    if (!detail.empty()) msg += ": " + detail;
    TransferError te{kind, curl_code};
    return base::Fail(cause ? base::Error::Typed(te, std::move(msg), *cause) : base::Error::Typed(te, std::move(msg)));
  };
  auto ended = [&](const base::Error& err) {
    return fail(err.Is(base::ErrDeadlineExceeded) ? TransferError::Kind::kTimeout : TransferError::Kind::kCanceled,
                "", &err);
  };
  if (auto err = ctx.Err()) return ended(*err);

  std::optional<std::string> proxy = selector_ ? selector_(req.url) : std::nullopt;

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (AsciiLower(k) == "content-type") has_content_type = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl would otherwise label a body as a form.
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  struct SlistFree {
    curl_slist* l;
    ~SlistFree() { curl_slist_free_all(l); }
  } free_headers{headers};

  std::unique_ptr<Slot> slot = Acquire(PoolKey(req.url, proxy));
  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetOptions(slot->easy, req, t, proxy, headers, errbuf);
  (void)TakeDistrustFailure();

  curl_multi_add_handle(slot->multi, slot->easy);
  curl_waitfd wait_ctx{};
  wait_ctx.fd = ctx.WaitFd();
  wait_ctx.events = CURL_WAIT_POLLIN;
  const auto start = SteadyClock::now();
  std::optional<TransferError::Kind> own_abort;
  std::string own_detail;
  CURLcode rc = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == slot->easy) {
        rc = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (mc != CURLM_OK) {
      own_abort = TransferError::Kind::kOther;
      own_detail = curl_multi_strerror(mc);
      break;
    }
    if (ctx.Done()) {
      own_abort = TransferError::Kind::kCanceled;
      break;
    }
    // Limits curl has no option for: the TLS handshake and the wait for the
    // response headers.
    const auto now = SteadyClock::now();
    auto elapsed = now - start;
    curl_off_t appconnect_us = 0, pretransfer_us = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_APPCONNECT_TIME_T, &appconnect_us);
    curl_easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    if (opts_.tls_handshake_timeout.count() > 0 && t.tls_started && appconnect_us == 0 && pretransfer_us == 0 &&
        now - *t.tls_started > opts_.tls_handshake_timeout) {
      own_abort = TransferError::Kind::kTimeout;
      own_detail = "TLS handshake timeout";
      break;
    }
    if (opts_.response_header_timeout.count() > 0 && pretransfer_us > 0 && !t.header_seen &&
        elapsed - std::chrono::microseconds(pretransfer_us) > opts_.response_header_timeout) {
      own_abort = TransferError::Kind::kTimeout;
      own_detail = "timeout awaiting response headers";
      break;
    }
    curl_multi_poll(slot->multi, wait_ctx.fd >= 0 ? &wait_ctx : nullptr, wait_ctx.fd >= 0 ? 1 : 0, 100, nullptr);
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(slot->multi, slot->easy);
  std::string distrust = TakeDistrustFailure();

  if (finished && rc == CURLE_OK && !own_abort) {
    curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &t.resp.status);
    Release(std::move(slot));
    return std::move(t.resp);
  }
  long redirects = 0;
  char* redirect_url = nullptr;
  curl_easy_getinfo(slot->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(slot->easy, CURLINFO_REDIRECT_URL, &redirect_url);
  const std::string redirect_target = redirect_url ? redirect_url : "";
  // A failed handle may leave its connection in a doubtful state; drop the slot.
  slot.reset();

  // curl's own limit may fire a moment before a context deadline it was
  // derived from; report that as the context's end.
  if (finished && rc == CURLE_OPERATION_TIMEDOUT) {
    if (auto rem = ctx.Remaining(); rem && *rem < std::chrono::milliseconds(50))
      ctx.WaitFor(*rem + std::chrono::milliseconds(5));
  }
  if (auto err = ctx.Err()) return ended(*err);
  if (own_abort) return fail(*own_abort, own_detail);
  if (t.too_large) return fail(TransferError::Kind::kTooLarge, fmt::format("limit is {} bytes", req.max_body_bytes));
  if (t.aborted_by_caller) return fail(TransferError::Kind::kAborted, "");
  if (t.refused_redirect || (rc == CURLE_UNSUPPORTED_PROTOCOL && (redirects > 0 || !redirect_target.empty()))) {
    std::string target = t.refused_redirect ? *t.refused_redirect : redirect_target;
    return fail(TransferError::Kind::kRedirectRefused,
                target.empty() ? std::string("only https:// targets are followed")
                               : fmt::format("only https:// targets are followed, not \"{}\"", URLForDisplay(target)),
                nullptr, static_cast<int>(rc));
  }
  TransferError::Kind kind = KindOf(rc);
  if (kind == TransferError::Kind::kCanceled) kind = TransferError::Kind::kOther;
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (!distrust.empty()) detail += " (" + distrust + ")";
  return fail(kind, detail, nullptr, static_cast<int>(rc));
}

}  // namespace
}  // namespace internal

bool IsTransient(const TransferError& e) {
  switch (e.kind) {
    case TransferError::Kind::kTimeout:
      return true;
    case TransferError::Kind::kCanceled:
    case TransferError::Kind::kAborted:
    case TransferError::Kind::kTooLarge:
    case TransferError::Kind::kRedirectRefused:
      return false;
    default:
      break;
  }
  switch (static_cast<CURLcode>(e.curl_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:             // the HTTP/2 framing layer failed
    case CURLE_PARTIAL_FILE:      // the body was cut short
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:  // the handshake broke off (not a certificate fault)
    case CURLE_GOT_NOTHING:       // the server closed without answering
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_AGAIN:
    case CURLE_HTTP2_STREAM:      // the server reset the stream
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:             // the proxy's handshake failed
      return true;
    default:
      return false;
  }
}

bool IsTransientError(const base::Error& err) {
  const auto* te = err.As<TransferError>();
  return te != nullptr && IsTransient(*te);
}

std::shared_ptr<Transport> NewHTTPClient() { return NewHTTPClient(TransportOptions{}); }

std::shared_ptr<Transport> NewHTTPClient(const TransportOptions& options) {
  internal::GlobalInit();
  if (options.proxy) return std::make_shared<internal::CurlTransport>(options, options.proxy);
  const std::string text = Proxy();
  auto [selector, err] = ParseProxyURL(text);
  if (err && !internal::g_complained.exchange(true)) {
    std::string line = internal::ProxyComplaint(text, *err) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return std::make_shared<internal::CurlTransport>(options, std::move(selector));
}

}  // namespace httpclient
