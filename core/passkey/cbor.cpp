// The CBOR reader and COSE keys; see cbor.h.
#include "core/passkey/cbor.h"

#include "core/base/p256.h"
#include "core/base/unicode.h"
#include "core/passkey/passkey_internal.h"

namespace vorlen::passkey {

namespace {

constexpr std::string_view kTooDeep = "CBOR nests too deeply";
constexpr std::string_view kTruncated = "CBOR is truncated";
constexpr std::string_view kIndefinite = "indefinite-length CBOR isn't supported";
constexpr std::string_view kTooLarge = "CBOR length is too large";
constexpr std::string_view kBadUtf8 = "CBOR text isn't valid UTF-8";

}  // namespace

CborValue CborValue::integer(std::int64_t n) {
  if (n >= 0) return CborValue{static_cast<std::uint64_t>(n)};
  return CborValue{Negative{static_cast<std::uint64_t>(-1 - n)}};
}

const CborValue* CborValue::find(const CborValue& key) const {
  const auto* map = std::get_if<Map>(&v);
  if (!map) return nullptr;
  for (const auto& [k, value] : *map) {
    if (k == key) return &value;
  }
  return nullptr;
}

Result<CborValue> read_cbor(std::string_view bytes, std::size_t& pos, int depth) {
  if (depth > kCborMaxDepth) return fail(kTooDeep);
  if (pos >= bytes.size()) return fail(kTruncated);
  auto initial = static_cast<std::uint8_t>(bytes[pos++]);
  int major = initial >> 5;
  int info = initial & 0x1f;
  std::uint64_t arg = 0;
  if (info < 24) {
    arg = static_cast<std::uint64_t>(info);
  } else if (info <= 27) {
    std::size_t n = std::size_t(1) << (info - 24);
    if (bytes.size() - pos < n) return fail(kTruncated);
    for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | static_cast<std::uint8_t>(bytes[pos++]);
  } else {
    return fail(kIndefinite);
  }

  switch (major) {
    case 0: return CborValue{arg};
    case 1: return CborValue{CborValue::Negative{arg}};
    case 2:
    case 3: {
      // Compared with the whole input first, so that no sum below can wrap.
      if (arg > bytes.size()) return fail(kTooLarge);
      if (bytes.size() - pos < arg) return fail(kTruncated);
      std::string s(bytes.substr(pos, static_cast<std::size_t>(arg)));
      pos += static_cast<std::size_t>(arg);
      if (major == 2) return CborValue{CborValue::Bytes{std::move(s)}};
      if (!is_valid_utf8(s)) return fail(kBadUtf8);
      return CborValue{CborValue::Text{std::move(s)}};
    }
    case 4: {
      if (arg > bytes.size()) return fail(kTooLarge);
      CborValue::Array items;
      for (std::uint64_t i = 0; i < arg; ++i) {
        items.push_back(VORLEN_TRY(read_cbor(bytes, pos, depth + 1)));
      }
      return CborValue{std::move(items)};
    }
    case 5: {
      if (arg > bytes.size()) return fail(kTooLarge);
      CborValue::Map pairs;
      for (std::uint64_t i = 0; i < arg; ++i) {
        CborValue key = VORLEN_TRY(read_cbor(bytes, pos, depth + 1));
        CborValue value = VORLEN_TRY(read_cbor(bytes, pos, depth + 1));
        pairs.emplace_back(std::move(key), std::move(value));
      }
      return CborValue{std::move(pairs)};
    }
    case 6: return read_cbor(bytes, pos, depth + 1);
    default: return CborValue{CborValue::Simple{arg}};
  }
}

Result<std::string> check_cose_key(const CborValue& key) {
  constexpr std::string_view kNotP256 = "the passkey isn't a P-256 key";
  constexpr std::string_view kOnlyEs256 = "only ES256 (P-256) passkeys are supported";
  if (!std::holds_alternative<CborValue::Map>(key.v)) return fail(kNotP256);
  const CborValue* x = key.find(CborValue::integer(-2));
  const CborValue* y = key.find(CborValue::integer(-3));
  const auto* xb = x ? std::get_if<CborValue::Bytes>(&x->v) : nullptr;
  const auto* yb = y ? std::get_if<CborValue::Bytes>(&y->v) : nullptr;
  if (!xb || !yb) return fail(kNotP256);
  const CborValue* kty = key.find(CborValue::integer(1));
  const CborValue* alg = key.find(CborValue::integer(3));
  const CborValue* crv = key.find(CborValue::integer(-1));
  if (!kty || *kty != CborValue::integer(2) || !alg || *alg != CborValue::integer(-7) || !crv ||
      *crv != CborValue::integer(1) || xb->b.size() != 32 || yb->b.size() != 32) {
    return fail(kOnlyEs256);
  }
  std::string point = "\x04" + xb->b + yb->b;
  if (!p256::valid_point(point)) return fail("the passkey's public key isn't on the curve");
  return point;
}

std::string cbor_head(int major, std::uint64_t argument) {
  std::string out;
  auto m = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<char>(m | argument));
    return out;
  }
  int n = argument <= 0xff ? 1 : argument <= 0xffff ? 2 : argument <= 0xffffffff ? 4 : 8;
  int info = n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27;
  out.push_back(static_cast<char>(m | info));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((argument >> (8 * i)) & 0xff));
  return out;
}

std::string write_cbor(const CborValue& value) {
  struct Writer {
    std::string operator()(std::uint64_t n) const { return cbor_head(0, n); }
    std::string operator()(const CborValue::Negative& n) const { return cbor_head(1, n.n); }
    std::string operator()(const CborValue::Bytes& b) const {
      return cbor_head(2, b.b.size()) + b.b;
    }
    std::string operator()(const CborValue::Text& t) const {
      return cbor_head(3, t.t.size()) + t.t;
    }
    std::string operator()(const CborValue::Array& a) const {
      std::string out = cbor_head(4, a.size());
      for (const auto& item : a) out += write_cbor(item);
      return out;
    }
    std::string operator()(const CborValue::Map& m) const {
      std::string out = cbor_head(5, m.size());
      for (const auto& [k, v] : m) out += write_cbor(k) + write_cbor(v);
      return out;
    }
    std::string operator()(const CborValue::Simple& s) const { return cbor_head(7, s.raw); }
  };
  return std::visit(Writer{}, value.v);
}

}  // namespace vorlen::passkey
