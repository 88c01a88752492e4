#pragma once
// The test binary's certificates: CAs made once per process and trusted
// through SSL_CERT_FILE (set before the shared trust store is first built).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/time.h"
#include "support/test_tls.h"

namespace httpclient::testing {

struct PKI {
  Cert trusted_ca;     // in SSL_CERT_FILE
  Cert untrusted_ca;   // nowhere
  Cert hook_ca;        // in SSL_CERT_FILE; distrust registered through the test hook
  Cert table_ca;       // in SSL_CERT_FILE; distrust registered through a root table
  Cert localhost_leaf; // trusted_ca, "localhost"
  std::filesystem::path dir;

  static base::Time Y(int year) {
    return base::Time::ParseRFC3339(std::to_string(year) + "-01-01T00:00:00Z").value();
  }

  static PKI& Get() {
    static PKI* pki = [] {
      auto* p = new PKI();
      p->trusted_ca = MakeCA("Quorvel Test Trusted CA");
      p->untrusted_ca = MakeCA("Quorvel Test Untrusted CA");
      p->hook_ca = MakeCA("Quorvel Test Hook CA", Y(2018));
      p->table_ca = MakeCA("Quorvel Test Table CA", Y(2018));
      p->localhost_leaf = IssueLeaf(p->trusted_ca, {"localhost"});
      std::string tmpl = (std::filesystem::temp_directory_path() / "httpclient-pki-XXXXXX").string();
      p->dir = ::mkdtemp(tmpl.data());
      std::ofstream(p->dir / "ca.pem") << p->trusted_ca.cert_pem << p->hook_ca.cert_pem << p->table_ca.cert_pem;
      ::setenv("SSL_CERT_FILE", (p->dir / "ca.pem").c_str(), 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(Get().dir, ec);
      });
      return p;
    }();
    return *pki;
  }
};

}  // namespace httpclient::testing
