// The trust store, the distrust-after rule, the built-in root table and the
// CA bundle file, over real TLS on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "httpclient/httpclient.h"
#include "httpclient/roots.h"
#include "support/test_pki.h"
#include "support/test_tls.h"
#include "httpclient/testing.h"

namespace httpclient {
namespace {

using testing::Cert;
using testing::PKI;
using testing::ServerConn;
using testing::ServerRequest;
using testing::TLSServer;

void ReplyOK(const ServerRequest&, ServerConn& c) { c.Reply(200, "ok"); }

// Runs one request through the real client and transport. The ten second limit turns a stuck
// handshake into a failed result instead of a hung run.
base::Result<Response> Get(const std::string& url) {
  Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  return NewHTTPClient()->Do(base::Context::Background(), req);
}

// An error that is no TransferError maps to kOther, so a comparison with kTls fails cleanly
// instead of reading through a null pointer.
TransferError::Kind KindOf(const base::Error& e) {
  const auto* te = e.As<TransferError>();
  return te ? te->kind : TransferError::Kind::kOther;
}

// Handshake through a plain OpenSSL client set up with ConfigureTLSContext,
// as TLS code outside the transport (the WebSocket dialer) does it.
bool RawHandshake(int port, const char* host) {
  (void)TakeDistrustFailure();
  // The call above drops any distrust text left by earlier traffic, so what a caller reads after
  // this function belongs to this handshake alone.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ConfigureTLSContext(ctx);
  SSL* ssl = SSL_new(ctx);
  // The expected name is set twice because the calls do different jobs: SSL_set1_host makes
  // verification compare the certificate's names, while the SNI call only tells the server which
  // host is wanted.
  SSL_set1_host(ssl, host);
  SSL_set_tlsext_host_name(ssl, host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    // OpenSSL permits SSL_shutdown only on a connection whose handshake completed, so a failed one
    // goes straight to the cleanup.
    if (ok) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

struct VerifyCase {
  const char* name;
  // A factory rather than a finished certificate: gtest builds the parameters before any test
  // runs, and this puts off PKI and key work until the case itself executes.
  std::function<Cert()> leaf;
  const char* host;
  // Zero in the cases that are not about protocol versions; Tls11OnlyServer alone sets a cap.
  int max_tls_version;
  bool ok;
};
// Without this overload gtest would print the parameter as raw bytes in test listings and
// failures.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {
 protected:
  void SetUp() override { PKI::Get(); }
};

// Each case is tried twice, through the client and through a bare OpenSSL connection, and both
// must agree. A rejected case must also report kTls, so a refused connection or a timeout cannot
// pass for a verification failure.
TEST_P(VerifyTest, Handshake) {
  const VerifyCase& c = GetParam();
  TLSServer server(c.leaf(), ReplyOK, {.max_tls_version = c.max_tls_version});
  auto r = Get(server.URL(c.host) + "/");
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), TransferError::Kind::kTls) << r.error().message();
  }
  EXPECT_EQ(RawHandshake(server.port(), c.host), c.ok);
}

// Each rejected case has one thing wrong. UnknownIssuer has the right name but a foreign CA,
// WrongHostName has the trusted CA but another name, and Tls11OnlyServer reuses the leaf that the
// first case accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTest,
    ::testing::Values(
        VerifyCase{"TrustedThroughSystemStore", [] { return PKI::Get().localhost_leaf; }, "localhost", 0, true},
        VerifyCase{"UnknownIssuer",
                   [] { return testing::IssueLeaf(PKI::Get().untrusted_ca, {"localhost"}); }, "localhost", 0, false},
        VerifyCase{"SelfSignedLeaf", [] { return PKI::Get().untrusted_ca; }, "localhost", 0, false},
        VerifyCase{"WrongHostName", [] { return testing::IssueLeaf(PKI::Get().trusted_ca, {"other.example"}); },
                   "localhost", 0, false},
        VerifyCase{"Tls11OnlyServer", [] { return PKI::Get().localhost_leaf; }, "localhost", TLS1_1_VERSION, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A root with a distrust-after date that is also in the system store keeps
// its constraint there: the rule follows the certificate, not the store.
struct DistrustCase {
  const char* name;
  bool by_table;  // registered through a root table (else the test hook)
  // Issue year of the leaf; 2019 and 2021 lie on either side of the 2020-01-01 date registered for
  // both CAs.
  int leaf_year;
  bool ok;
};
void PrintTo(const DistrustCase& c, std::ostream* os) { *os << c.name; }

class DistrustTest : public ::testing::TestWithParam<DistrustCase> {
 protected:
  // Registers one CA through the direct call and the other through a root table. The store built
  // from the table is freed at once: what the cases need is the date that building it registers,
  // which must outlive the store.
  static void SetUpTestSuite() {
    PKI& pki = PKI::Get();
    ASSERT_TRUE(RegisterDistrustAfter(pki.hook_ca.sha256_hex, PKI::Y(2020)));
    // RootEntry holds a bare pointer and a length, so the bytes are static to stay valid as long
    // as the static table that refers to them.
    static const std::string der = pki.table_ca.der;
    static const internal::RootEntry table[] = {{"table", der.data(), der.size(), "2020-01-01T00:00:00Z"}};
    auto store = internal::BuildTrustStore(table, false);
    ASSERT_TRUE(store) << store.error().message();
    X509_STORE_free(static_cast<X509_STORE*>(*store));
  }
};

TEST_P(DistrustTest, LeafIssuedAfterTheDateFails) {
  const DistrustCase& c = GetParam();
  PKI& pki = PKI::Get();
  Cert leaf = testing::IssueLeaf(c.by_table ? pki.table_ca : pki.hook_ca, {"localhost"}, PKI::Y(c.leaf_year));
  TLSServer server(leaf, ReplyOK);
  auto r = Get(server.URL("localhost") + "/");
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), TransferError::Kind::kTls);
    // The kind alone would fit any handshake failure; the text proves that the date rule was what
    // refused the chain.
    EXPECT_NE(r.error().message().find("distrust-after date 2020-01-01T00:00:00Z"), std::string::npos)
        << r.error().message();
  }
  // This second handshake clears the recorded failure before it starts, so the text taken below
  // cannot come from the client request above.
  EXPECT_EQ(RawHandshake(server.port(), "localhost"), c.ok);
  // Code outside the transport learns why, too.
  std::string why = TakeDistrustFailure();
  if (c.ok) {
    EXPECT_EQ(why, "");
  } else {
    EXPECT_NE(why.find("distrust-after date 2020-01-01T00:00:00Z"), std::string::npos) << why;
  }
  // Taking the text also clears it, so a second read is empty even after a rejected handshake.
  EXPECT_EQ(TakeDistrustFailure(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DistrustTest,
                         ::testing::Values(DistrustCase{"HookEarlyLeaf", false, 2019, true},
                                           DistrustCase{"HookLateLeaf", false, 2021, false},
                                           DistrustCase{"TableEarlyLeaf", true, 2019, true},
                                           DistrustCase{"TableLateLeaf", true, 2021, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first digest is too short. The second has the full 64 characters of a SHA-256 in hex, but
// 'g' is no hex digit, so length and alphabet are checked separately.
TEST(RegisterDistrustAfter, RejectsMalformedDigest) {
  EXPECT_FALSE(RegisterDistrustAfter("abc", PKI::Y(2020)));
  EXPECT_FALSE(RegisterDistrustAfter(std::string(64, 'g'), PKI::Y(2020)));
}

// Every DER block of a PEM text.
std::vector<std::string> PemDers(const std::string& pem) {
  std::vector<std::string> out;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The reader returns null at the end of the text and also at a block that does not decode, so
  // nothing after a broken certificate is collected.
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
    // with OPENSSL_free below.
    int n = i2d_X509(x, &der);
    out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(b);
  return out;
}

// Counts the BEGIN lines without decoding anything, so it also sees blocks whose content is no
// certificate, which PemDers cannot return.
std::size_t CountBlocks(const std::string& pem) {
  std::size_t n = 0;
  for (std::size_t p = pem.find("-----BEGIN CERTIFICATE-----"); p != std::string::npos;
       p = pem.find("-----BEGIN CERTIFICATE-----", p + 1))
    ++n;
  return n;
}

TEST(BuiltinRoots, EveryEntryParsesAndStampedOnesStayOutOfTheText) {
  auto table = internal::BuiltinRoots();
  // A lower bound, so that an empty or truncated table cannot pass the loops below by giving them
  // little to check.
  ASSERT_GT(table.size(), 100u);
  std::size_t stamped = 0;
  for (const auto& e : table) {
    // d2i_X509 advances the pointer it is given, so it works on a copy and the entry stays intact.
    const auto* p = reinterpret_cast<const unsigned char*>(e.der);
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(e.der_len));
    EXPECT_TRUE(x) << e.label;
    X509_free(x);
    if (e.distrust_after) ++stamped;
  }
  auto distrust = internal::ParseDistrust(table);
  ASSERT_TRUE(distrust) << distrust.error().message();
  EXPECT_EQ(distrust->size(), stamped);
  // With no stamped entry at all, the checks that such roots stay out of the text would prove
  // nothing.
  EXPECT_GT(stamped, 0u);

  const std::string text = internal::CAText();
  auto ders = PemDers(text);
  EXPECT_EQ(ders.size(), table.size() - stamped);
  for (const auto& e : table) {
    // Membership is checked in both directions: an unstamped root must be present and a stamped
    // one absent. The length is passed along because DER may contain NUL bytes.
    bool in_text = std::find(ders.begin(), ders.end(), std::string(e.der, e.der_len)) != ders.end();
    EXPECT_EQ(in_text, e.distrust_after == nullptr) << e.label;
  }
}

TEST(RootTable, UnparsableCertificateIsInTheTextButNotInTheStore) {
  Cert a = testing::MakeCA("Table A"), b = testing::MakeCA("Table B");
  // The explicit length keeps the final NUL byte; built from the literal alone, the string would
  // end after four bytes.
  const std::string junk("\x30\x03\x02\x01\x00", 5);
  const internal::RootEntry table[] = {
      {"a", a.der.data(), a.der.size(), nullptr},
      {"junk", junk.data(), junk.size(), nullptr},
      {"b", b.der.data(), b.der.size(), "2030-01-01T00:00:00Z"},
  };
  auto text = internal::RenderCAText(table);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(CountBlocks(*text), 2u);  // a and junk; b carries a date
  auto ders = PemDers(*text);
  ASSERT_EQ(ders.size(), 1u);  // the junk block is there but is no certificate
  EXPECT_EQ(ders[0], a.der);

  // Unlike the text, the store also serves the dated root b, since leaves issued before its date
  // must still verify.
  auto store = internal::BuildTrustStore(table, false);
  ASSERT_TRUE(store) << store.error().message();
  auto* st = static_cast<X509_STORE*>(*store);
  // Roots are decoded only when a chain asks for their subject.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(st)), 0);
  // A context without leaf or chain is enough here, because only the lookup by subject is
  // exercised.
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  ASSERT_TRUE(X509_STORE_CTX_init(ctx, st, nullptr, nullptr));
  int expected = 0;
  for (const Cert* c : {&a, &b}) {
    const auto* p = reinterpret_cast<const unsigned char*>(c->der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->der.size()));
    ASSERT_TRUE(x);
    X509_OBJECT* o = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, X509_get_subject_name(x));
    ASSERT_NE(o, nullptr);  // found, the junk entry before it notwithstanding
    EXPECT_EQ(X509_cmp(X509_OBJECT_get0_X509(o), x), 0);
    X509_OBJECT_free(o);
    X509_free(x);
    // Each lookup adds the root it found to the store's cache, so the count goes from 0 to 1 after
    // a and to 2 after b.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(st)), ++expected);
  }
  X509_NAME* other = X509_NAME_new();
  X509_NAME_add_entry_by_txt(other, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nobody"), -1, -1, 0);
  EXPECT_EQ(X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, other), nullptr);
  X509_NAME_free(other);
  // The context refers to the store, so it is freed first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(st);
}

// The text and the store are built by separate calls, and both must refuse the whole table and
// quote the bad stamp, so the faulty entry can be found.
TEST(RootTable, BadStampFailsNamingIt) {
  Cert a = testing::MakeCA("Table C");
  const internal::RootEntry table[] = {{"c", a.der.data(), a.der.size(), "2030-13-45 nonsense"}};
  auto text = internal::RenderCAText(table);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("2030-13-45 nonsense"), std::string::npos) << text.error().message();
  auto store = internal::BuildTrustStore(table, false);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("2030-13-45 nonsense"), std::string::npos) << store.error().message();
}

// Points the data root at a fresh temporary directory, so that installing the bundle never touches
// the real one. The variable belongs to the whole process and is therefore put back after each
// test.
class InstallCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a modifiable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "httpclient-ca-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    const char* old = std::getenv("QUORVEL_DATA_ROOT");
    // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps "was
    // unset" apart from "was empty".
    if (old) saved_ = old;
    ::setenv("QUORVEL_DATA_ROOT", root_.c_str(), 1);
    file_ = root_ / "quorvel" / "etc" / "ca-bundle.pem";
  }
  void TearDown() override {
    if (saved_)
      ::setenv("QUORVEL_DATA_ROOT", saved_->c_str(), 1);
    else
      ::unsetenv("QUORVEL_DATA_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::string Content() {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A fixed time far in the past makes any rewrite visible, even one within the same second as the
  // first install.
  void SetOldMtime() {
    timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), ts, 0), 0);
  }
  time_t Mtime() {
    struct stat st {};
    ::stat(file_.c_str(), &st);
    return st.st_mtim.tv_sec;
  }
  std::filesystem::path root_, file_;
  std::optional<std::string> saved_;
};

TEST_F(InstallCATest, WritesMissingFileWithMode0644) {
  ASSERT_TRUE(InstallEmbeddedCA());
  EXPECT_EQ(Content(), internal::CAText());
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No root with a distrust-after date is in the file.
  auto ders = PemDers(Content());
  for (const auto& e : internal::BuiltinRoots()) {
    if (e.distrust_after) {
      EXPECT_EQ(std::find(ders.begin(), ders.end(), std::string(e.der, e.der_len)), ders.end()) << e.label;
    }
  }
}

TEST_F(InstallCATest, LeavesIdenticalFileUntouched) {
  ASSERT_TRUE(InstallEmbeddedCA());
  SetOldMtime();
  ASSERT_TRUE(InstallEmbeddedCA());
  EXPECT_EQ(Mtime(), 1000000000);
}

TEST_F(InstallCATest, RewritesFileThatDiffersInOneByte) {
  ASSERT_TRUE(InstallEmbeddedCA());
  std::string changed = internal::CAText();
  // Flipping one bit in the middle keeps the length the same, so only a comparison of the content
  // can notice the change. The mode is narrowed as well, to show that a rewrite also restores
  // 0644.
  changed[changed.size() / 2] ^= 0x01;
  { std::ofstream(file_, std::ios::trunc) << changed; }
  ::chmod(file_.c_str(), 0600);
  SetOldMtime();
  ASSERT_TRUE(InstallEmbeddedCA());
  EXPECT_EQ(Content(), internal::CAText());
  EXPECT_NE(Mtime(), 1000000000);
  struct stat st {};
  ::stat(file_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(InstallCATest, FailsWhenTheDirectoryCannotBeMade) {
  // The data root's product folder is a plain file.
  { std::ofstream(root_ / "quorvel") << "x"; }
  auto st = InstallEmbeddedCA();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("CA bundle"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace httpclient
