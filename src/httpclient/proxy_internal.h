#pragma once
// Internals of the proxy selection, shared with the transport and the tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace httpclient::internal {

// The NO_PROXY rules: a comma list of "*", host names (matching the name and
// its subdomains), ".domain" (subdomains only), "*.domain" (same), IP
// literals, CIDR ranges, each optionally with ":port". Loopback addresses and
// "localhost" never go through a proxy.
class NoProxyRules {
 public:
  explicit NoProxyRules(std::string_view no_proxy);
  // True when a request to host:port goes through the proxy.
  bool UseProxy(std::string_view host, std::string_view port) const;

 private:
  struct Rule {
    enum Kind { kCIDR, kIP, kDomain } kind = kDomain;
    std::string text;
    std::string port;
    bool match_host = false;
  };
  bool all_ = false;
  std::vector<Rule> rules_;
};

// The environment selector over explicit values (EnvironmentProxy reads them
// from HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy).
ProxySelector EnvironmentSelector(std::string https_proxy, std::string http_proxy, std::string no_proxy);

// The outcome of reading a proxy text.
struct ProxyParse {
  std::string url;                   // the proxy to use; empty: environment
  std::optional<base::Error> error;  // why the text was refused
  bool showable = false;             // text parsed as scheme://authority (safe to show once redacted)
  std::string password;              // the raw password found, for a last check of the shown text
};
ProxyParse ParseProxyText(std::string_view text);

// The line NewHTTPClient writes to standard error for a refused proxy text
// (without the trailing newline). Never contains a password.
std::string ProxyComplaint(std::string_view proxy_text, const base::Error& err);
// Makes the next refused proxy text complain again.
void ResetProxyComplaintForTesting();

}  // namespace httpclient::internal
