// The shared trust store: the system's roots plus the built-in list, with
// the distrust-after rule checked on every verified chain.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "httpclient/httpclient.h"
#include "httpclient/roots.h"
#include "httpclient/testing.h"
#include "logger/logger.h"
#include "paths/paths.h"

namespace httpclient {
namespace internal {

namespace {

const RootEntry kRoots[] = {
#include "httpclient/roots_table.inc"
};

// Distrust-after stamps keyed by the SHA-256 of the root's DER, so that the
// rule holds for the same root whichever store supplied it.
std::shared_mutex g_distrust_mu;
std::map<std::string, base::Time>& DistrustMap() {
  static auto* m = new std::map<std::string, base::Time>();
  return *m;
}

void AddDistrust(const std::string& sha256, base::Time after) {
  std::unique_lock lk(g_distrust_mu);
  DistrustMap()[sha256] = after;
}

std::optional<base::Time> FindDistrust(const std::string& sha256) {
  std::shared_lock lk(g_distrust_mu);
  auto it = DistrustMap().find(sha256);
  if (it == DistrustMap().end()) return std::nullopt;
  return it->second;
}

thread_local std::string t_distrust_failure;

std::string Sha256(const unsigned char* data, std::size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string CertSha256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string SubjectText(X509* cert) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

// Verifies the chain as OpenSSL would, then rejects it when its anchor has a
// distrust-after stamp and a certificate of the chain was issued after it.
int VerifyWithDistrust(X509_STORE_CTX* x, void*) {
  int ok = X509_verify_cert(x);
  if (ok <= 0) return ok;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(x);
  int n = chain ? sk_X509_num(chain) : 0;
  if (n == 0) return ok;
  X509* anchor = sk_X509_value(chain, n - 1);
  auto after = FindDistrust(CertSha256(anchor));
  if (!after) return ok;
  for (int i = 0; i < n; ++i) {
    X509* c = sk_X509_value(chain, i);
    if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(c), static_cast<time_t>(after->Unix())) > 0) {
      t_distrust_failure = fmt::format("certificate \"{}\" was issued after the distrust-after date {} of root \"{}\"",
                                       SubjectText(c), after->FormatRFC3339(), SubjectText(anchor));
      logger::Warnf("TLS: rejected server chain: {}", t_distrust_failure);
      X509_STORE_CTX_set_current_cert(x, c);
      X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_UNTRUSTED);
      return 0;
    }
  }
  return ok;
}

[[noreturn]] void TableFault(const base::Error& err) {
  std::fprintf(stderr, "quorvel-agent: fatal: built-in root table: %s\n", err.message().c_str());
  std::fflush(stderr);
  std::abort();
}

void AppendPEM(std::string& out, const unsigned char* der, std::size_t len) {
  out += "-----BEGIN CERTIFICATE-----\n";
  unsigned char line[65];
  for (std::size_t off = 0; off < len; off += 48) {
    std::size_t chunk = std::min<std::size_t>(48, len - off);
    int n = EVP_EncodeBlock(line, der + off, static_cast<int>(chunk));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(n));
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
}

}  // namespace

std::span<const RootEntry> BuiltinRoots() { return kRoots; }

base::Result<std::vector<Distrust>> ParseDistrust(std::span<const RootEntry> table) {
  std::vector<Distrust> out;
  for (const RootEntry& e : table) {
    if (!e.distrust_after) continue;
    auto t = base::Time::ParseRFC3339(e.distrust_after);
    if (!t) return base::FailWrap(t.error(), "distrust-after stamp \"{}\" of \"{}\"", e.distrust_after, e.label);
    out.push_back({Sha256(reinterpret_cast<const unsigned char*>(e.der), e.der_len), *t});
  }
  return out;
}

base::Result<std::string> RenderCAText(std::span<const RootEntry> table) {
  QV_TRY(ParseDistrust(table));
  std::string out;
  for (const RootEntry& e : table) {
    if (e.distrust_after) continue;
    AppendPEM(out, reinterpret_cast<const unsigned char*>(e.der), e.der_len);
  }
  return out;
}

base::Result<void*> BuildTrustStore(std::span<const RootEntry> table, bool system) {
  auto distrust = QV_TRY(ParseDistrust(table));
  X509_STORE* store = X509_STORE_new();
  if (!store) return base::Fail("cannot allocate a certificate store");
  if (system && X509_STORE_set_default_paths(store) != 1)
    logger::Warnf("TLS: the system certificate store could not be loaded; only built-in roots are trusted");
  ERR_clear_error();
  for (const RootEntry& e : table) {
    const auto* p = reinterpret_cast<const unsigned char*>(e.der);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(e.der_len));
    if (!cert) continue;
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  for (const Distrust& d : distrust) AddDistrust(d.sha256, d.after);
  return static_cast<void*>(store);
}

std::string TakeDistrustFailure() { return std::exchange(t_distrust_failure, std::string()); }

const std::string& CAText() {
  static const std::string* text = [] {
    auto t = RenderCAText(BuiltinRoots());
    if (!t) TableFault(t.error());
    return new std::string(std::move(*t));
  }();
  return *text;
}

}  // namespace internal

void* RootCAPool() {
  static void* pool = [] {
    auto s = internal::BuildTrustStore(internal::BuiltinRoots(), true);
    if (!s) internal::TableFault(s.error());
    return *s;
  }();
  return pool;
}

void ConfigureTLSContext(void* ssl_ctx) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(RootCAPool()));
  int min = SSL_CTX_get_min_proto_version(ctx);
  if (min == 0 || min < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx) | SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(ctx));
  SSL_CTX_set_cert_verify_callback(ctx, internal::VerifyWithDistrust, nullptr);
}

std::string TakeDistrustFailure() { return internal::TakeDistrustFailure(); }

base::Status RegisterDistrustAfter(std::string_view sha256_hex, base::Time after) {
  if (sha256_hex.size() != 64) return base::Fail("SHA-256 digest must have 64 hex digits");
  std::string raw;
  for (std::size_t i = 0; i < 64; i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(sha256_hex[i]), lo = nib(sha256_hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("SHA-256 digest must have 64 hex digits");
    raw += static_cast<char>(hi * 16 + lo);
  }
  internal::AddDistrust(raw, after);
  return base::Ok();
}

base::Status InstallEmbeddedCA() {
  std::string dir = paths::ConfigDir();
  std::string path = base::JoinPath({dir, paths::kCABundleFileName});
  const std::string& text = internal::CAText();
  if (auto cur = base::ReadFile(path, text.size() + 1); cur && *cur == text) return base::Ok();
  if (auto st = base::MakeDirs(dir, 0755); !st) return base::FailWrap(st.error(), "create CA bundle directory");
  if (auto st = base::WriteFileAtomic(path, text, 0644); !st)
    return base::FailWrap(st.error(), "write CA bundle file");
  return base::Ok();
}

}  // namespace httpclient
