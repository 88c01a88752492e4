/*
 * Makes P-256 certificates in memory, serves scripted HTTPS on loopback and relays CONNECT
 * tunnels. Build produces both self-signed CAs and the leaves they issue, and a leaf's PEM texts
 * then load into the server's SSL context. The server and the proxy each run one accept thread,
 * which starts a thread per connection; the Serve methods parse requests, record them under mu_
 * and answer. Both end in a fixed order: set stop_, wake and join the accept thread, shut the
 * connections down, join their threads, and only then close the accepted descriptors.
 */
#include "support/test_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace httpclient::testing {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test_tls: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The bytes still belong to the BIO, so they are copied out before the caller frees it.
  return std::string(p, static_cast<std::size_t>(n));
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context is where "hash" finds the subject's public key and "keyid" the issuer's key
  // identifier.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) Die("extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(ext);
}

// Without a ca the new certificate is its own issuer and signs with its own key; with one, issuer
// and signing key are read back from the CA's PEM texts.
Cert Build(const std::string& cn, const std::string& san, base::Time not_before, const Cert* ca) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) Die("key");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the DER integer needs no leading zero byte, so the serial stays within
  // 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before.Unix()));
  // Leap days are not counted: a start of 2018-01-01 plus 3650 days ends on 2027-12-30.
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_before.Unix() + 10LL * 365 * 86400));
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);

  X509* issuer = x;
  EVP_PKEY* sign_key = key;
  X509* ca_cert = nullptr;
  EVP_PKEY* ca_key = nullptr;
  if (ca) {
    BIO* b = BIO_new_mem_buf(ca->cert_pem.data(), static_cast<int>(ca->cert_pem.size()));
    ca_cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(ca->key_pem.data(), static_cast<int>(ca->key_pem.size()));
    ca_key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!ca_cert || !ca_key) Die("CA read");
    issuer = ca_cert;
    sign_key = ca_key;
  }
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  // This needs the public key set above. It must also be on every CA, since "keyid:always" below
  // fails when the issuer has no key identifier to copy.
  AddExt(x, issuer, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExt(x, issuer, NID_authority_key_identifier, "keyid:always");
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuer, NID_key_usage, "critical,digitalSignature");
    AddExt(x, issuer, NID_ext_key_usage, "serverAuth");
    AddExt(x, issuer, NID_subject_alt_name, san.c_str());
  } else {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The signature covers the names, dates, key and extensions, so nothing may be changed in x
  // after this.
  if (X509_sign(x, sign_key, EVP_sha256()) <= 0) Die("sign");

  Cert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert_pem = BioText(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(b);
  BIO_free(b);
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free releases
  // it.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  X509_digest(x, EVP_sha256(), md, &mdlen);
  for (unsigned i = 0; i < mdlen; ++i) out.sha256_hex += fmt::format("{:02x}", md[i]);

  X509_free(x);
  EVP_PKEY_free(key);
  // issuer and sign_key are only aliases, of x and key or of these two, so they are not freed
  // themselves.
  if (ca_cert) X509_free(ca_cert);
  if (ca_key) EVP_PKEY_free(ca_key);
  return out;
}

// ALPN: "h2" for connections marked to speak HTTP/2, else no ALPN answer
// (HTTP/1.1).
int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Serve sets the app data before SSL_accept, within which this callback runs.
  if (SSL_get_app_data(ssl) == nullptr) return SSL_TLSEXT_ERR_NOACK;
  // The offer is a run of length-prefixed names. For 8 "http/1.1" 2 "h2" (12 bytes), i goes from 0
  // to 9, where n is 2 and the match starts at in + 10. A length that would run past inlen ends
  // the search.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Lays out the 9-byte frame header in network byte order, then the payload. Type 3 on stream 1
// with 4 payload bytes starts 00 00 04 03 00 00 00 00 01.
std::string H2Frame(unsigned type, unsigned flags, unsigned stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  f.push_back(static_cast<char>(payload.size() & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  f.append(payload);
  return f;
}

// Speaks just enough HTTP/2 to take requests: settings are acknowledged,
// every HEADERS frame is answered with RST_STREAM INTERNAL_ERROR.
void ServeH2Resets(SSL* ssl, const std::atomic<bool>& stop) {
  std::string buf;
  char tmp[16384];
  // Grows buf to at least want bytes. One read may bring in more, and the surplus stays in buf for
  // the next frame.
  auto fill = [&](std::size_t want) {
    while (buf.size() < want) {
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  };
  auto send = [&](const std::string& f) { return SSL_write(ssl, f.data(), static_cast<int>(f.size())) > 0; };
  constexpr std::size_t kPreface = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  // The server's own SETTINGS, here empty, has to be the first frame it sends.
  if (!fill(kPreface) || !send(H2Frame(4, 0, 0, ""))) return;
  buf.erase(0, kPreface);
  while (!stop.load()) {
    if (!fill(9)) return;
    const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
    // Length bytes 00 01 2c give 300. All header fields are copied out before the next fill, which
    // may reallocate buf and leave h dangling.
    std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    unsigned type = h[3], flags = h[4];
    // The top bit of the stream field is reserved and not part of the number.
    unsigned stream = ((h[5] & 0x7fu) << 24) | (unsigned{h[6]} << 16) | (unsigned{h[7]} << 8) | h[8];
    if (!fill(9 + len)) return;
    buf.erase(0, 9 + len);
    // Flag 1 marks an acknowledgement, which must not itself be acknowledged.
    if (type == 4 && (flags & 1) == 0 && !send(H2Frame(4, 1, 0, ""))) return;
    // The explicit length 4 is needed because the literal begins with zero bytes and would
    // otherwise be read as an empty string.
    if (type == 1 && !send(H2Frame(3, 0, stream, std::string("\0\0\0\x02", 4)))) return;
  }
}

int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) Die("bind");
  // sin_port was left 0, so the kernel chose a free port; getsockname reads back which one.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

Cert MakeCA(const std::string& common_name, base::Time not_before) {
  return Build(common_name, "", not_before, nullptr);
}

Cert IssueLeaf(const Cert& ca, const std::vector<std::string>& dns_names, base::Time not_before) {
  std::string san;
  for (const auto& n : dns_names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1,IP:::1";
  return Build(dns_names.empty() ? "leaf" : dns_names.front(), san, not_before, &ca);
}

bool ServerConn::Write(std::string_view data) {
  auto* ssl = static_cast<SSL*>(ssl_);
  // Empty data skips the loop and counts as written, so Reply succeeds with an empty body without
  // calling SSL_write for zero bytes.
  while (!data.empty()) {
    if (server_->stopping()) return false;
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ServerConn::Reply(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  // The connection stays open for further requests, so the length is what tells the client where
  // the body ends.
  std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", status, body.size());
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  return Write(head) && Write(body);
}

bool ServerConn::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(server_->sleep_mu_);
  // wait_for returns the predicate's last value, true when the server is stopping, hence the
  // negation. A spurious wakeup only tests it again.
  return !server_->sleep_cv_.wait_for(lk, d, [this] { return server_->stopping(); });
}

TLSServer::TLSServer(const Cert& cert, Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {
  // Like the agent, the test process takes a closed peer as an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) Die("SSL_CTX_new");
  BIO* b = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // The context takes its own references to both, so the local ones are released next.
  if (!x || !k || SSL_CTX_use_certificate(ctx, x) != 1 || SSL_CTX_use_PrivateKey(ctx, k) != 1) Die("server cert");
  X509_free(x);
  EVP_PKEY_free(k);
  if (options_.max_tls_version) {
    // Current OpenSSL refuses TLS below 1.2 above security level 0, so capping the version alone
    // would leave old protocols unusable.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, options_.max_tls_version);
  }
  if (options_.h2_reset_streams > 0) SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  ctx_ = ctx;
  listen_fd_ = ListenLoopback(port_);
  // Started last, because the thread uses ctx_ and listen_fd_ right away. Clients may connect even
  // before it runs; they wait in the listen backlog.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TLSServer::~TLSServer() {
  // Connection threads create their SSL objects from ctx_, so they must be joined before it is
  // freed.
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TLSServer::URL(std::string_view host) const { return fmt::format("https://{}:{}", host, port_); }

std::vector<ServerRequest> TLSServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void TLSServer::Stop() {
  // The exchange lets only the first call do the work, so the destructor may follow an explicit
  // Stop.
  if (stop_.exchange(true)) return;
  {
    // Sleep holds this mutex from testing stop_ until it waits. Passing through it here means a
    // sleeper has either seen the flag or is already waiting for the notify; without it the wakeup
    // could be missed.
    std::lock_guard lk(sleep_mu_);
  }
  sleep_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this thread is gone no connection can be added, so the lists below are final.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Shutdown wakes threads blocked in a read but keeps the descriptor number taken; closing now
    // could let the number be reused under a running thread.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without mu_, which Serve needs to record a request; holding it here could deadlock.
  for (auto& t : threads) t.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : conn_fds_) ::close(fd);
    conn_fds_.clear();
  }
  ::close(listen_fd_);
}

void TLSServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Counts from 0, so close_in_handshake = 2 applies to indexes 0 and 1.
    const int index = connections_.fetch_add(1);
    std::lock_guard lk(mu_);
    if (stopping()) {
      ::close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { Serve(fd, index); });
  }
}

void TLSServer::Serve(int fd, int index) {
  if (options_.stall_handshake) {
    char c;
    // Incoming bytes are thrown away until the peer closes or Stop shuts the socket down, either
    // of which ends recv.
    while (!stopping() && ::recv(fd, &c, 1, 0) > 0) {
    }
    return;  // Stop closes the descriptor
  }
  if (index < options_.close_in_handshake) {
    char hello[512];
    (void)::recv(fd, hello, sizeof hello, 0);
    ::shutdown(fd, SHUT_RDWR);  // Stop closes the descriptor
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  const bool h2 = index < options_.h2_reset_streams;
  // Any non-null value will do as the mark SelectALPN looks for.
  if (h2) SSL_set_app_data(ssl, reinterpret_cast<void*>(1));
  const bool accepted = SSL_accept(ssl) == 1;
  if (accepted && h2) ServeH2Resets(ssl, stop_);
  if (accepted && !h2) {
    // Kept across requests, since one read may hold the end of one request and the start of the
    // next.
    std::string buf;
    char tmp[16384];
    bool open = true;
    while (open && !stopping()) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      if (!open) break;
      ServerRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t pos = head.find("\r\n");
      std::string line = head.substr(0, pos);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the target the
      // 2 characters from 4.
      std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
      req.method = line.substr(0, s1);
      req.target = line.substr(s1 + 1, s2 - s1 - 1);
      // pos is the line break before the next header. It moves on before the colon check, so a
      // line without a colon is skipped rather than read forever.
      while (pos != std::string::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        std::size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // When a name is repeated, the last value wins.
        req.headers[base::AsciiLower(h.substr(0, colon))] = v;
      }
      std::size_t want = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
      if (auto it = req.headers.find("expect");
          it != req.headers.end() && base::AsciiLower(it->second) == "100-continue") {
        // Such a client may hold its body back until this interim answer arrives, so it has to go
        // out before the body is read.
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        SSL_write(ssl, cont.data(), static_cast<int>(cont.size()));
      }
      while (buf.size() < want) {
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      if (!open) break;
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        std::lock_guard lk(mu_);
        // Recorded before the handler runs, so a test that has its reply also finds the request in
        // requests().
        requests_.push_back(req);
      }
      ServerConn conn(this, ssl);
      // Runs on this connection's thread without mu_, so handlers of different connections can
      // overlap and must guard what they share.
      handler_(req, conn);
      if (conn.close_) break;
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd does not hand over ownership: the socket stays open here until Stop closes it.
  SSL_free(ssl);
}

// ConnectProxy

ConnectProxy::ConnectProxy() {
  listen_fd_ = ListenLoopback(port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stop_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Ends the recv calls in Serve, which also ends open tunnels; as in TLSServer, closing waits
    // for the joins.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::close(fd);
  }
  ::close(listen_fd_);
}

std::vector<ConnectProxy::Seen> ConnectProxy::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void ConnectProxy::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ConnectProxy::Serve(int fd) {
  std::string buf;
  char tmp[16384];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  std::size_t end = buf.find("\r\n\r\n");
  std::string head = buf.substr(0, end);
  // Bytes after the head already belong to the tunnel and are passed upstream once it stands.
  std::string rest = buf.substr(end + 4);
  Seen s;
  // For "CONNECT localhost:8443 HTTP/1.1" these are 7 and 22, so the target is the 14 characters
  // from 8.
  std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  s.method = head.substr(0, sp1);
  if (head.compare(0, sp1, "CONNECT") != 0) {
    s.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    std::string bad = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
    return;
  }
  s.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string lower = base::AsciiLower(head);
  // The lowered copy serves only to find the name; the value is cut from head at the same offset,
  // so its case is kept.
  if (std::size_t p = lower.find("\r\nproxy-authorization:"); p != std::string::npos) {
    std::size_t v = p + std::strlen("\r\nproxy-authorization:");
    // For the last header e is npos, and the huge count then makes substr take the rest.
    std::size_t e = head.find("\r\n", v);
    s.proxy_authorization = head.substr(v, e - v);
    while (!s.proxy_authorization.empty() && s.proxy_authorization.front() == ' ') s.proxy_authorization.erase(0, 1);
  }
  {
    std::lock_guard lk(mu_);
    // Recorded before dialing, so a tunnel that ends in 502 is seen too.
    seen_.push_back(s);
  }
  std::size_t colon = s.target.rfind(':');
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only the port after the last colon is used.
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(s.target.substr(colon + 1))));
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
    ::close(up);
    return;
  }
  std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
  if (!rest.empty()) ::send(up, rest.data(), rest.size(), MSG_NOSIGNAL);
  pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  while (!stop_.load()) {
    // The 100 ms timeout makes an idle tunnel look at stop_ regularly.
    if (::poll(p, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, tmp, sizeof tmp, 0);
      // Index 1 - i is the other side. End of stream, an error or a short send on either side ends
      // the whole tunnel.
      if (n <= 0 || ::send(p[1 - i].fd, tmp, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  ::close(up);
}

}  // namespace httpclient::testing
