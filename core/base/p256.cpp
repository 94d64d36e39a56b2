// P-256 on OpenSSL 3; see p256.h.
//
// Points and scalars are checked with the EC_GROUP and EC_POINT functions,
// then handed to the EVP interface as keys built from parameters; the
// signature's DER is read and written with ECDSA_SIG, whose encoding is
// compared with the input so that only exact DER passes.
#include "core/base/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

#include "core/base/random.h"

namespace vorlen::p256 {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX, BN_CTX_free>>;
using Point = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;
using Group = std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Free<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Group group() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

Bn order(const EC_GROUP* g) {
  Bn n(BN_new());
  if (n && !EC_GROUP_get_order(g, n.get(), nullptr)) n.reset();
  return n;
}

// The point of a SEC 1 encoding, checked to lie on the curve.
Point decode_point(const EC_GROUP* g, std::string_view encoded) {
  if (encoded.empty()) return nullptr;
  Point p(EC_POINT_new(g));
  if (!p || !EC_POINT_oct2point(g, p.get(), bytes(encoded), encoded.size(), nullptr))
    return nullptr;
  if (EC_POINT_is_at_infinity(g, p.get()) || EC_POINT_is_on_curve(g, p.get(), nullptr) != 1) {
    return nullptr;
  }
  return p;
}

std::string encode_point(const EC_GROUP* g, const EC_POINT* p) {
  std::string out(kPointBytes, '\0');
  std::size_t n =
      EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr);
  if (n != kPointBytes) return {};
  return out;
}

Bn scalar_number(const EC_GROUP* g, std::string_view scalar) {
  if (scalar.size() != kScalarBytes) return nullptr;
  Bn d(BN_bin2bn(bytes(scalar), static_cast<int>(scalar.size()), nullptr));
  Bn n = order(g);
  if (!d || !n || BN_is_zero(d.get()) || BN_cmp(d.get(), n.get()) >= 0) return nullptr;
  return d;
}

// An EVP key of the point (and of the scalar when given).
Pkey make_key(std::string_view point, const BIGNUM* scalar) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return nullptr;
  }
  if (scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  int selection = scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0) return nullptr;
  return Pkey(key);
}

Pkey private_key(std::string_view scalar) {
  Group g = group();
  if (!g) return nullptr;
  Bn d = scalar_number(g.get(), scalar);
  if (!d) return nullptr;
  Point q(EC_POINT_new(g.get()));
  if (!q || !EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr)) return nullptr;
  std::string point = encode_point(g.get(), q.get());
  if (point.empty()) return nullptr;
  return make_key(point, d.get());
}

Pkey public_key(std::string_view point) {
  Group g = group();
  if (!g || !decode_point(g.get(), point)) return nullptr;
  return make_key(point, nullptr);
}

// A DER signature read strictly: it must encode back to the same bytes, and
// r and s must lie in [1, n).
Sig read_der(std::string_view der) {
  const unsigned char* p = bytes(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != bytes(der) + der.size()) return nullptr;
  unsigned char* again = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &again);
  bool same =
      len == static_cast<int>(der.size()) &&
      std::string_view(reinterpret_cast<const char*>(again), static_cast<std::size_t>(len)) == der;
  OPENSSL_free(again);
  if (!same) return nullptr;
  Group g = group();
  Bn n = g ? order(g.get()) : nullptr;
  if (!n) return nullptr;
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  for (const BIGNUM* v : {r, s}) {
    if (BN_is_zero(v) || BN_is_negative(v) || BN_cmp(v, n.get()) >= 0) return nullptr;
  }
  return sig;
}

std::optional<std::string> write_der(const ECDSA_SIG* sig) {
  unsigned char* out = nullptr;
  int len = i2d_ECDSA_SIG(sig, &out);
  if (len <= 0) return std::nullopt;
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

// s replaced by n - s.
bool negate_s(ECDSA_SIG* sig) {
  Group g = group();
  Bn n = g ? order(g.get()) : nullptr;
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  Bn r2(BN_dup(r));
  Bn s2(BN_new());
  if (!n || !r2 || !s2 || !BN_sub(s2.get(), n.get(), s)) return false;
  if (!ECDSA_SIG_set0(sig, r2.release(), s2.release())) return false;
  return true;
}

bool high_s(const ECDSA_SIG* sig) {
  Group g = group();
  Bn n = g ? order(g.get()) : nullptr;
  Bn half(BN_new());
  if (!n || !half || !BN_rshift1(half.get(), n.get())) return false;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, nullptr, &s);
  return BN_cmp(s, half.get()) > 0;
}

}  // namespace

bool valid_scalar(std::string_view scalar) {
  Group g = group();
  return g && scalar_number(g.get(), scalar) != nullptr;
}

bool valid_point(std::string_view point) {
  Group g = group();
  return g && decode_point(g.get(), point) != nullptr;
}

std::optional<std::string> public_point(std::string_view scalar) {
  Group g = group();
  if (!g) return std::nullopt;
  Bn d = scalar_number(g.get(), scalar);
  if (!d) return std::nullopt;
  Point q(EC_POINT_new(g.get()));
  if (!q || !EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr)) {
    return std::nullopt;
  }
  std::string out = encode_point(g.get(), q.get());
  if (out.empty()) return std::nullopt;
  return out;
}

Result<std::string> generate_scalar() {
  for (int i = 0; i < 8; ++i) {
    std::string d = VORLEN_TRY(random_bytes(kScalarBytes));
    if (valid_scalar(d)) return d;
  }
  return Error("bad random key");
}

Verify verify_der(std::string_view point, std::string_view message, std::string_view der) {
  Pkey key = public_key(point);
  if (!key) return Verify::bad_key;
  Sig sig = read_der(der);
  if (!sig) return Verify::malformed;
  if (high_s(sig.get()) && !negate_s(sig.get())) return Verify::malformed;
  auto normal = write_der(sig.get());
  if (!normal) return Verify::malformed;
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                     nullptr) != 1) {
    return Verify::mismatch;
  }
  int rc =
      EVP_DigestVerify(md.get(), bytes(*normal), normal->size(), bytes(message), message.size());
  return rc == 1 ? Verify::ok : Verify::mismatch;
}

Result<std::string> sign_der(std::string_view scalar, std::string_view message) {
  Pkey key = private_key(scalar);
  if (!key) return Error("not a P-256 private key");
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                   nullptr) != 1) {
    return Error("signing failed");
  }
  std::size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, bytes(message), message.size()) != 1) {
    return Error("signing failed");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(message),
                     message.size()) != 1) {
    return Error("signing failed");
  }
  der.resize(len);
  return der;
}

Result<std::string> sign_raw(std::string_view scalar, std::string_view message) {
  std::string der = VORLEN_TRY(sign_der(scalar, message));
  auto raw = der_to_raw(der);
  if (!raw) return Error("signing failed");
  return *raw;
}

std::optional<std::string> der_to_raw(std::string_view der) {
  Sig sig = read_der(der);
  if (!sig) return std::nullopt;
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(r, out, 32) != 32 || BN_bn2binpad(s, out + 32, 32) != 32) return std::nullopt;
  return raw;
}

std::optional<std::string> raw_to_der(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  Bn r(BN_bin2bn(bytes(raw), 32, nullptr));
  Bn s(BN_bin2bn(bytes(raw) + 32, 32, nullptr));
  Sig sig(ECDSA_SIG_new());
  if (!r || !s || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return std::nullopt;
  r.release();
  s.release();
  return write_der(sig.get());
}

std::optional<std::string> flip_s(std::string_view der) {
  Sig sig = read_der(der);
  if (!sig || !negate_s(sig.get())) return std::nullopt;
  return write_der(sig.get());
}

Result<std::string> ecdh(std::string_view scalar, std::string_view point) {
  Pkey mine = private_key(scalar);
  if (!mine) return Error("not a P-256 private key");
  Pkey peer = public_key(point);
  if (!peer) return Error("not a P-256 point");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0) {
    return Error("key agreement failed");
  }
  std::size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) return Error("key agreement failed");
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) <= 0) {
    return Error("key agreement failed");
  }
  secret.resize(len);
  return secret;
}

namespace {

Result<std::string> run_hkdf(int mode, std::string_view salt, std::string_view key,
                             std::string_view info, std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Error("hkdf");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Error("hkdf");
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                                  key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) !=
      1) {
    return Error("hkdf");
  }
  return out;
}

}  // namespace

Result<std::string> hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                         std::size_t length) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, length);
}

Result<std::string> hkdf_extract(std::string_view salt, std::string_view ikm) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, 32);
}

Result<std::string> hkdf_expand(std::string_view prk, std::string_view info, std::size_t length) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

}  // namespace vorlen::p256
