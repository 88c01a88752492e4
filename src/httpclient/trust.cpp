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
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// A system bundle larger than this is not read (Debian's is some 220 KiB).
constexpr std::size_t kMaxSystemBundleBytes = std::size_t{16} << 20;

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

// ---- The roots, parsed only when a chain asks for them ----
//
// Decoding a certificate is the costly part of a trust store (the public
// key is decoded too): the system bundle and the built-in list hold some 290
// roots, and decoding them all took tens of milliseconds at every start and
// most of a megabyte for the process's life, while a connection needs one.
// So the roots are kept as DER and indexed by the hash of their subject
// name (OpenSSL's canonical name hash, as a hashed certificate directory
// uses); a lookup of the store decodes only the roots whose subject a chain
// asks for, adds them to the store and keeps them.

class LazyRoots {
 public:
  // `der` must outlive the store (the built-in table) or is owned (`owned`).
  void AddStatic(std::string_view der) { entries_.push_back(Entry{der, false, nullptr}); }
  void AddOwned(std::string der) {
    owned_.push_back(std::move(der));
    entries_.push_back(Entry{owned_.back(), false, nullptr});
  }
  ~LazyRoots() {
    for (auto& e : entries_) X509_free(e.cert);
  }

  // Every root whose subject is `name`, decoded (once) and added to `store`;
  // the first of them in `ret`. 0 when there is none.
  int Lookup(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
    std::call_once(indexed_, [this] { BuildIndex(); });
    int ok = 0;
    const unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return 0;
    std::vector<X509*> found;
    {
      std::lock_guard lock(mu_);
      auto [b, e] = by_hash_.equal_range(h);
      for (auto it = b; it != e; ++it) {
        Entry& entry = entries_[it->second];
        if (!entry.tried) {
          entry.tried = true;
          const auto* p = reinterpret_cast<const unsigned char*>(entry.der.data());
          entry.cert = d2i_X509(nullptr, &p, static_cast<long>(entry.der.size()));
        }
        if (entry.cert && X509_NAME_cmp(X509_get_subject_name(entry.cert), name) == 0) {
          X509_up_ref(entry.cert);
          found.push_back(entry.cert);
        }
      }
    }
    ERR_clear_error();
    for (X509* x : found) X509_STORE_add_cert(store, x);  // a root already there is no error
    ERR_clear_error();
    int result = 0;
    if (!found.empty() && X509_OBJECT_set1_X509(ret, found.front()) == 1) {
      // The caller borrows the certificate (the store and this list keep it,
      // and X509_STORE_CTX_get_by_subject takes its own reference), as with
      // OpenSSL's own lookups: give back the one set1 took.
      X509_free(found.front());
      result = 1;
    }
    for (X509* x : found) X509_free(x);
    return result;
  }

 private:
  struct Entry {
    std::string_view der;
    bool tried;
    X509* cert;
  };

  // The subject Name of a certificate's DER, found by walking its outer
  // structure only: Certificate { TBSCertificate { [0] version?, serial,
  // signature, issuer, validity, subject, ... } ... }.
  static std::optional<std::string_view> SubjectDER(std::string_view der) {
    std::size_t pos = 0;
    // Reads one TLV header at `pos`: its tag, and the value's [start, end).
    auto header = [&](std::size_t at, unsigned char& tag, std::size_t& start, std::size_t& end) {
      if (at + 2 > der.size()) return false;
      tag = static_cast<unsigned char>(der[at]);
      std::size_t len = static_cast<unsigned char>(der[at + 1]);
      std::size_t i = at + 2;
      if (len & 0x80) {
        std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || i + n > der.size()) return false;
        len = 0;
        for (std::size_t k = 0; k < n; ++k) len = (len << 8) | static_cast<unsigned char>(der[i + k]);
        i += n;
      }
      if (i + len > der.size()) return false;
      start = i;
      end = i + len;
      return true;
    };
    unsigned char tag = 0;
    std::size_t start = 0, end = 0;
    if (!header(pos, tag, start, end) || tag != 0x30) return std::nullopt;  // Certificate
    if (!header(start, tag, start, end) || tag != 0x30) return std::nullopt;  // TBSCertificate
    pos = start;
    std::size_t s = 0, e = 0;
    if (!header(pos, tag, s, e)) return std::nullopt;
    if (tag == 0xA0) {  // version
      pos = e;
      if (!header(pos, tag, s, e)) return std::nullopt;
    }
    // serial, signature, issuer, validity, then the subject.
    for (unsigned char want : {0x02, 0x30, 0x30, 0x30}) {
      if (tag != want) return std::nullopt;
      pos = e;
      if (!header(pos, tag, s, e)) return std::nullopt;
    }
    if (tag != 0x30 || e > end) return std::nullopt;
    return der.substr(pos, e - pos);
  }

  void BuildIndex() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      auto subject = SubjectDER(entries_[i].der);
      if (!subject) continue;  // does not parse: left out, as a certificate that does not decode
      const auto* p = reinterpret_cast<const unsigned char*>(subject->data());
      X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size()));
      if (!name) continue;
      int ok = 0;
      const unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
      X509_NAME_free(name);
      if (ok) by_hash_.emplace(h, i);
    }
    ERR_clear_error();
  }

  std::deque<std::string> owned_;  // stable addresses for the views below
  std::vector<Entry> entries_;
  std::once_flag indexed_;
  std::unordered_multimap<unsigned long, std::size_t> by_hash_;
  std::mutex mu_;  // guards the entries' decoded certificates
};

int LazyGetBySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* roots = static_cast<LazyRoots*>(X509_LOOKUP_get_method_data(lu));
  if (roots == nullptr) return 0;
  return roots->Lookup(X509_LOOKUP_get_store(lu), name, ret);
}

void LazyFree(X509_LOOKUP* lu) { delete static_cast<LazyRoots*>(X509_LOOKUP_get_method_data(lu)); }

X509_LOOKUP_METHOD* LazyMethod() {
  static X509_LOOKUP_METHOD* m = [] {
    X509_LOOKUP_METHOD* method = X509_LOOKUP_meth_new("quorvel lazy roots");
    X509_LOOKUP_meth_set_get_by_subject(method, LazyGetBySubject);
    X509_LOOKUP_meth_set_free(method, LazyFree);
    return method;
  }();
  return m;
}

// The DER of every CERTIFICATE block of a PEM text (other blocks skipped).
std::vector<std::string> PEMCertificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t body = pos + kBegin.size();
    std::size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos) break;
    std::string b64;
    b64.reserve(end - body);
    for (char c : pem.substr(body, end - body))
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
    pos = end + kEnd.size();
    if (b64.empty() || b64.size() % 4 != 0) continue;
    std::string der(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) continue;
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
    der.resize(static_cast<std::size_t>(n) - pad);
    out.push_back(std::move(der));
  }
  return out;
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
  auto roots = std::make_unique<LazyRoots>();
  if (system) {
    // OpenSSL's default verify paths, read the way OpenSSL would (the
    // SSL_CERT_FILE and SSL_CERT_DIR variables first), but decoded lazily.
    const char* env = std::getenv(X509_get_default_cert_file_env());
    const std::string file = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
    if (auto text = base::ReadFile(file, kMaxSystemBundleBytes); text) {
      for (auto& der : PEMCertificates(*text)) roots->AddOwned(std::move(der));
    } else {
      logger::Warnf("TLS: the system certificate file could not be read ({}); it adds no roots", text.error());
    }
  }
  for (const RootEntry& e : table) roots->AddStatic(std::string_view(e.der, e.der_len));

  X509_STORE* store = X509_STORE_new();
  if (!store) return base::Fail("cannot allocate a certificate store");
  X509_LOOKUP* lazy = X509_STORE_add_lookup(store, LazyMethod());
  if (lazy == nullptr || X509_LOOKUP_set_method_data(lazy, roots.get()) != 1) {
    X509_STORE_free(store);
    return base::Fail("cannot add the root lookup to the certificate store");
  }
  roots.release();  // owned by the lookup now (LazyFree)
  if (system) {
    // The system's hashed certificate directory, read on demand by OpenSSL itself.
    if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()); dir != nullptr)
      X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  }
  ERR_clear_error();
  for (const Distrust& d : distrust) AddDistrust(d.sha256, d.after);
  return static_cast<void*>(store);
}

std::string TakeDistrustFailure() { return std::exchange(t_distrust_failure, std::string()); }

std::string CAText() {
  auto t = RenderCAText(BuiltinRoots());
  if (!t) TableFault(t.error());
  return std::move(*t);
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
  // Rendered for this call only: the text is not kept once the file holds it.
  const std::string text = internal::CAText();
  if (auto cur = base::ReadFile(path, text.size() + 1); cur && *cur == text) return base::Ok();
  if (auto st = base::MakeDirs(dir, 0755); !st) return base::FailWrap(st.error(), "create CA bundle directory");
  if (auto st = base::WriteFileAtomic(path, text, 0644); !st)
    return base::FailWrap(st.error(), "write CA bundle file");
  return base::Ok();
}

}  // namespace httpclient
