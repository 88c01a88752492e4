// Addresses from outside (redirect targets, manifest artifact URLs,
// configured proxy and appliance addresses): the parser, the scheme and host
// readers, IP literals, the loopback test and the redirect rule. An address
// that the rule lets go out over plain HTTP must be one whose host libcurl,
// which makes the connection, also reads as a loopback host.
//
// Input: two lines, the origin and the target of a redirect.

#include <curl/curl.h>

#include <cstdint>

#include "fuzz_support.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"

namespace {

// The scheme and host libcurl reads in `url`, or false when it refuses it.
bool CurlReads(const std::string& url, std::string* scheme, std::string* host) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* s = nullptr;
  char* h = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
  if (ok) {
    *scheme = httpclient::internal::AsciiLower(s);
    *host = httpclient::internal::AsciiLower(h);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    if (auto pct = host->find('%'); pct != std::string::npos && host->find(':') != std::string::npos) host->resize(pct);
  }
  curl_free(s);
  curl_free(h);
  curl_url_cleanup(u);
  return ok;
}

void PlainOnlyToLoopback(const std::string& url, const char* what) {
  std::string scheme, host;
  if (!CurlReads(url, &scheme, &host)) return;
  if (scheme == "https") return;
  fuzz::Check(httpclient::IsLoopbackHost(host), what, url + "\ncurl reads host " + host + " scheme " + scheme);
}

void One(const std::string& url) {
  (void)httpclient::internal::ParseURL(url);
  (void)httpclient::URLScheme(url);
  const std::string host = httpclient::URLHost(url);
  (void)httpclient::ParseIPAddress(url);
  (void)httpclient::ParseIPAddress(host);
  (void)httpclient::IsLoopbackHost(host);
  (void)httpclient::internal::URLForDisplay(url);
  if (httpclient::IsSecureOrLoopbackURL(url)) {
    PlainOnlyToLoopback(url, "an address taken as secure or loopback goes out in clear to another host");
  }
  auto [selector, err] = httpclient::ParseProxyURL(url);
  (void)err;
  if (selector) (void)selector("https://appliance.example/api");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  auto lines = fuzz::Split(in, '\n');
  for (const auto& l : lines) One(l);
  if (lines.size() >= 2 && httpclient::RedirectAllowed(lines[0], lines[1])) {
    PlainOnlyToLoopback(lines[1], "a redirect goes out in clear to a host that is not loopback");
  }
  return 0;
}
