/*
 * Splits an error-report DSN into its parts and builds from them the envelope URL and the value of
 * the authentication header. ParseDSN works from left to right, cutting parts off the remaining
 * text, and returns an error at the first one that does not fit. The two builders insert the
 * fields as they are, so they rely on values that passed the parser.
 */
#include "sentry/dsn.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace sentry {
namespace {

// The reasons passed in are fixed texts, so the keys of a rejected DSN do not get into the
// message.
base::Error Invalid(std::string_view why) { return base::Errorf("invalid error-report DSN: {}", why); }

}  // namespace

base::Result<DSN> ParseDSN(std::string_view text) {
  DSN d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return base::Fail(Invalid("missing scheme"));
  d.scheme = std::string(text.substr(0, sep));
  // Upper-case schemes are accepted and stored in lower case. The cast is needed because tolower
  // is undefined for negative char values.
  for (auto& c : d.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (d.scheme != "http" && d.scheme != "https") return base::Fail(Invalid("scheme must be http or https"));
  std::string_view rest = text.substr(sep + 3);

  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return base::Fail(Invalid("missing public key"));
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  if (d.public_key.empty()) return base::Fail(Invalid("missing public key"));

  auto slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // No query or fragment belongs to a DSN.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);

  std::string_view port_text;
  // An IPv6 address has colons of its own, so the port is looked for after the bracket:
  // "[::1]:9000" gives host "[::1]" and port text "9000". The brackets stay because the URL needs
  // them.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail(Invalid("bad IPv6 host"));
    d.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(Invalid("bad host"));
      port_text = after.substr(1);
    }
  } else {
    auto pc = hostport.rfind(':');
    d.host = std::string(hostport.substr(0, pc));
    if (pc != std::string_view::npos) port_text = hostport.substr(pc + 1);
  }
  if (d.host.empty() || d.host == "[]") return base::Fail(Invalid("missing host"));
  if (d.host.find_first_of(" \t\r\n") != std::string::npos) return base::Fail(Invalid("bad host"));
  if (!port_text.empty()) {
    // from_chars stops without an error at the first character that is not a digit, so "80x" is
    // caught only by comparing p with the end.
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), d.port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || d.port <= 0 || d.port > 65535) {
      return base::Fail(Invalid("bad port"));
    }
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, the last segment is the project id and the rest a path prefix:
  // "/sub/42/" gives "/sub" and "42", while "/42" leaves the prefix empty.
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return base::Fail(Invalid("missing project id"));
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return base::Fail(Invalid("missing project id"));
  for (char c : d.project_id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return base::Fail(Invalid("bad project id"));
    }
  }
  return d;
}

std::string DSN::EnvelopeURL() const {
  std::string url = scheme + "://" + host;
  // Zero means that no port was named. With port 9000, prefix "/sub" and project 42, the URL ends
  // in ":9000/sub/api/42/envelope/".
  if (port != 0) url += fmt::format(":{}", port);
  url += path;
  url += "/api/" + project_id + "/envelope/";
  return url;
}

std::string DSN::AuthHeader(std::string_view client) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", public_key, client);
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

}  // namespace sentry
