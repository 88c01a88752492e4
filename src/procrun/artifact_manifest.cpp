// Decoding of the release manifest and the build-ID rule.
#include <cctype>
#include <cstdint>

#include "base/json.h"
#include "base/strings.h"
#include "procrun/artifact.h"
#include "procrun/artifact_internal.h"

namespace procrun {
namespace {

// Go-style type checks of the manifest decoder.
base::Status GetString(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Failf("\"{}\" is not a string", key);
  *out = it->get<std::string>();
  return base::Ok();
}
base::Status GetInt(const base::Json& j, const char* key, std::int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return base::Failf("\"{}\" is out of range", key);
    *out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return base::Ok();
  }
  if (!it->is_number_integer()) return base::Failf("\"{}\" is not an integer", key);
  *out = it->get<std::int64_t>();
  return base::Ok();
}
base::Status GetBool(const base::Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Failf("\"{}\" is not a boolean", key);
  *out = it->get<bool>();
  return base::Ok();
}
base::Status GetTime(const base::Json& j, const char* key, base::Time* out) {
  std::string text;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  QV_CHECK(GetString(j, key, &text));
  auto t = base::Time::ParseRFC3339(text);
  if (!t) return base::Fail(base::Error::Wrap(t.error(), fmt::format("\"{}\"", key)));
  *out = *t;
  return base::Ok();
}

base::Result<ComponentRelease> ParseRelease(const base::Json& j) {
  if (!j.is_object()) return base::Fail("release is not an object");
  ComponentRelease r;
  QV_CHECK(GetString(j, "component", &r.component));
  QV_CHECK(GetString(j, "version", &r.version));
  QV_CHECK(GetString(j, "build_id", &r.build_id));
  QV_CHECK(GetTime(j, "build_time", &r.build_time));
  QV_CHECK(GetBool(j, "deprecated", &r.deprecated));
  if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"artifacts\" is not a list");
    for (const auto& a : *it) {
      // A null entry is no entry, as a null value is no value.
      if (a.is_null()) continue;
      if (!a.is_object()) return base::Fail("artifact entry is not an object");
      ArtifactEntry e;
      QV_CHECK(GetString(a, "name", &e.name));
      QV_CHECK(GetString(a, "url", &e.url));
      QV_CHECK(GetString(a, "checksum", &e.checksum));
      QV_CHECK(GetString(a, "checksum_decompressed", &e.checksum_decompressed));
      QV_CHECK(GetString(a, "b2sum", &e.b2sum));
      QV_CHECK(GetString(a, "b2sum_decompressed", &e.b2sum_decompressed));
      QV_CHECK(GetInt(a, "size", &e.size));
      QV_CHECK(GetInt(a, "size_decompressed", &e.size_decompressed));
      r.artifacts.push_back(std::move(e));
    }
  }
  return r;
}

}  // namespace

base::Result<ComponentManifest> ParseManifest(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("manifest is not a JSON object");
  ComponentManifest m;
  QV_CHECK(GetString(*j, "channel", &m.channel));
  QV_CHECK(GetTime(*j, "timestamp", &m.timestamp));
  if (auto it = j->find("components"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("\"components\" is not an object");
    for (const auto& [name, value] : it->items()) {
      // A null release names no release of that component.
      if (value.is_null()) continue;
      auto r = ParseRelease(value);
      if (!r) return base::Fail(base::Error::Wrap(r.error(), fmt::format("component {}", name)));
      m.components.emplace(name, std::move(*r));
    }
  }
  return m;
}

base::Status ValidateBuildID(std::string_view id) {
  if (id.empty()) return base::Fail("build ID is empty");
  if (id.size() > 64) return base::Failf("build ID is {} characters long (at most 64)", id.size());
  for (char c : id) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
    if (!ok && c != '.' && c != '_' && c != '-') {
      return base::Failf("build ID contains the character {:?}", c);
    }
  }
  const std::string lower = base::AsciiLower(id);
  for (auto ending : artifact_internal::kReservedEndings) {
    if (lower.ends_with(ending)) return base::Failf("build ID ends in {:?}, a name of the component directory", ending);
  }
  return base::Ok();
}

}  // namespace procrun
