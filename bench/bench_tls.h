#pragma once
// The loopback TLS of the WebSocket benchmarks: a CA and a leaf for
// "localhost" made once per process, the CA put in SSL_CERT_FILE before the
// agent's trust store is first built, and a server context with the leaf.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <unistd.h>

#include "support/test_tls.h"

namespace bench {

struct Pki {
  httpclient::testing::Cert ca, leaf;
  std::filesystem::path dir;

  // Made at the first call, under a directory named after `name`, which is
  // removed when the program ends.
  static Pki& Get(const std::string& name) {
    static Pki* p = [&name] {
      auto* pki = new Pki();
      pki->ca = httpclient::testing::MakeCA(name + " CA");
      pki->leaf = httpclient::testing::IssueLeaf(pki->ca, {"localhost"});
      pki->dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
      std::filesystem::create_directories(pki->dir);
      std::ofstream(pki->dir / "ca.pem") << pki->ca.cert_pem;
      ::setenv("SSL_CERT_FILE", (pki->dir / "ca.pem").c_str(), 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(p->dir, ec);
      });
      return pki;
    }();
    return *p;
  }

  // Gives a server context the leaf and its key.
  void UseLeaf(boost::asio::ssl::context& tls) const {
    tls.use_certificate_chain(boost::asio::buffer(leaf.cert_pem));
    tls.use_private_key(boost::asio::buffer(leaf.key_pem), boost::asio::ssl::context::pem);
  }
};

}  // namespace bench
