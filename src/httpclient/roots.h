#pragma once
// The built-in root list and the trust store built from it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace httpclient::internal {

struct RootEntry {
  const char* label;
  const char* der;
  std::size_t der_len;
  // Server distrust-after stamp (RFC 3339), or nullptr.
  const char* distrust_after;
};

// The built-in roots, in table order.
std::span<const RootEntry> BuiltinRoots();

// The distrust-after stamp of every entry that has one, parsed; fails on a
// stamp that does not parse (naming the stamp and the parse error).
struct Distrust {
  std::string sha256;  // raw 32 bytes of the DER's SHA-256
  base::Time after;
};
base::Result<std::vector<Distrust>> ParseDistrust(std::span<const RootEntry> table);

// The PEM text of the entries without a distrust-after stamp, in table
// order (a PEM file cannot carry the constraint, so those roots stay out).
// Fails like ParseDistrust.
base::Result<std::string> RenderCAText(std::span<const RootEntry> table);
// RenderCAText of the built-in roots, rendered anew at each call (the text
// is not kept for the process's life).
std::string CAText();

// A new OpenSSL X509_STORE* (opaque): the certificates of OpenSSL's default
// verify paths (SSL_CERT_FILE, else the default file, and the hashed
// directory of SSL_CERT_DIR or the default; none when `system` is false) plus
// every table entry whose certificate parses. Roots are kept as DER and
// decoded only when a chain asks for their subject (then added to the store
// and kept); an entry that does not parse is never found. The entries'
// stamps are registered for the distrust-after check. Fails like
// ParseDistrust.
base::Result<void*> BuildTrustStore(std::span<const RootEntry> table, bool system);

// The text of the last distrust-after rejection on this thread (cleared by
// the call), for the transport's error.
std::string TakeDistrustFailure();

}  // namespace httpclient::internal
