#pragma once
// The definitions behind cache::EncodeEnvelope and cache::DecodeEnvelope.
// Include only from the .cpp file that instantiates the envelope of a type,
// together with the field list of that type:
//
//   #include "cache/envelope_codec.h"
//   #include "models/inventory_licenses_fields.h"
//   QUORVEL_CACHE_ENVELOPE(std::vector<models::License>);
//
// Brings in the JSON library; never include it from a header.

#include <string>
#include <string_view>

#include "base/error.h"
#include "cache/component.h"
#include "models/codec.h"
#include "models/codec_json.h"

namespace cache {

template <class T>
constexpr auto CodecFields(models::codec::Tag<Envelope<T>>) {
  using models::codec::Field;
  return models::codec::Record("cache entry", "cache entry",
                               Field{"data", &Envelope<T>::data},
                               Field{"timestamp", &Envelope<T>::timestamp});
}

template <class T>
std::string EncodeEnvelope(const Envelope<T>& envelope) {
  return models::Encode(envelope, models::Layout::kIndented);
}

template <class T>
base::Result<Envelope<T>> DecodeEnvelope(std::string_view text) {
  return models::Decode<Envelope<T>>(text);
}

}  // namespace cache

// Instantiates the envelope codec of T; once per type, at global scope.
#define QUORVEL_CACHE_ENVELOPE(T)                                            \
  template std::string cache::EncodeEnvelope<T>(const cache::Envelope<T>&); \
  template ::base::Result<cache::Envelope<T>> cache::DecodeEnvelope<T>(std::string_view)
