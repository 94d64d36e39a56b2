// A bounded CBOR reader and the COSE key check of WebAuthn.
//
// The bytes come straight from a phone (a registration's attestation object
// and the credential key inside its authenticator data), so the reader is
// bounded before it recurses or allocates: at most 8 levels below the top
// value, no string length or item count larger than the whole input, arrays
// and maps grown only as their items are read, indefinite lengths refused.
// Tags are dropped; floats and other simple values are kept uninterpreted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace vorlen::passkey {

inline constexpr int kCborMaxDepth = 8;

struct CborValue {
  struct Negative {
    std::uint64_t n = 0;  // the value is -1 - n
    bool operator==(const Negative&) const = default;
  };
  struct Bytes {
    std::string b;
    bool operator==(const Bytes&) const = default;
  };
  struct Text {
    std::string t;
    bool operator==(const Text&) const = default;
  };
  struct Simple {
    std::uint64_t raw = 0;  // the argument of major type 7 (false, true, null, float bits)
    bool operator==(const Simple&) const = default;
  };
  using Array = std::vector<CborValue>;
  using Map = std::vector<std::pair<CborValue, CborValue>>;  // in order read, duplicates kept

  std::variant<std::uint64_t, Negative, Bytes, Text, Array, Map, Simple> v;

  bool operator==(const CborValue&) const = default;

  // A map's first value under `key`, or null.
  const CborValue* find(const CborValue& key) const;

  static CborValue uint(std::uint64_t n) { return CborValue{n}; }
  static CborValue integer(std::int64_t n);
  static CborValue bytes(std::string b) { return CborValue{Bytes{std::move(b)}}; }
  static CborValue text(std::string t) { return CborValue{Text{std::move(t)}}; }
};

// Reads one value at `pos` (left just after it) at nesting `depth` (0 for a
// top value). The error texts are fixed; a text string that is not UTF-8
// gives "CBOR text isn't valid UTF-8".
Result<CborValue> read_cbor(std::string_view bytes, std::size_t& pos, int depth);

// The 65-byte uncompressed point of an ES256 COSE key on P-256.
Result<std::string> check_cose_key(const CborValue& key);

// Writers, for tests and fixtures: the shortest head of a major type.
std::string cbor_head(int major, std::uint64_t argument);
std::string write_cbor(const CborValue& value);

}  // namespace vorlen::passkey
