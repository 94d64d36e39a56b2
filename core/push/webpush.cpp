// Web Push encryption and VAPID on OpenSSL; see webpush.h.
#include "core/push/webpush.h"

#include <openssl/evp.h>

#include <memory>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/p256.h"
#include "core/push/push_key.h"
#include "core/web/url.h"

namespace vorlen::push {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<std::string> aes128gcm(std::string_view key, std::string_view nonce,
                              std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != 16 || nonce.size() != 12 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return Error("aes key");
  }
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1) {
    return Error("encryption failed");
  }
  return out;
}

Result<std::string> hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                         std::size_t n) {
  auto r = p256::hkdf(salt, ikm, info, n);
  if (!r) return Error("hkdf");
  return r.take();
}

}  // namespace

Result<std::string> encrypt_push_payload(std::string_view payload, std::string_view p256dh,
                                         std::string_view auth, std::string_view ephemeral,
                                         std::string_view salt) {
  if (payload.size() > kMaxPayload) {
    return Error("the notice is too long for one push message (" + std::to_string(payload.size()) +
                 " bytes; at most " + std::to_string(kMaxPayload) + ")");
  }
  if (!p256::valid_point(p256dh)) return Error("bad p256dh key");
  auto as_public = p256::public_point(ephemeral);
  if (!as_public) return Error("bad random key");
  auto secret = p256::ecdh(ephemeral, p256dh);
  if (!secret) return Error("bad p256dh key");

  std::string key_info = std::string("WebPush: info") + '\0';
  key_info.append(p256dh).append(*as_public);
  std::string ikm = VORLEN_TRY(hkdf(auth, *secret, key_info, 32));
  auto prk = p256::hkdf_extract(salt, ikm);
  if (!prk) return Error("hkdf");
  auto cek = p256::hkdf_expand(*prk, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  auto nonce = p256::hkdf_expand(*prk, std::string("Content-Encoding: nonce") + '\0', 12);
  if (!cek || !nonce) return Error("hkdf");

  std::string record = std::string(payload) + '\x02';
  std::string sealed = VORLEN_TRY(aes128gcm(*cek, *nonce, record));

  std::string body(salt);
  for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<char>((kRecordSize >> shift) & 0xff));
  body.push_back(static_cast<char>(as_public->size()));
  body += *as_public;
  body += sealed;
  return body;
}

Result<std::string> vapid_jwt(std::string_view push_key, std::string_view endpoint,
                              std::string_view subject, std::int64_t now) {
  auto url = web::parse_url(endpoint);
  if (!url) return Error("the endpoint is not a URL");
  if (url->host_kind == web::Url::HostKind::none || url->host.empty()) {
    return Error("endpoint has no host");
  }
  std::string aud = url->scheme + "://" + url->host;
  if (url->port) aud += ":" + std::to_string(*url->port);

  OrderedJson claims = OrderedJson::object();
  claims["aud"] = aud;
  claims["exp"] = now + kVapidSeconds;
  claims["sub"] = std::string(subject);
  std::string input =
      base64url_encode(R"({"typ":"JWT","alg":"ES256"})") + "." + base64url_encode(claims.dump());
  auto signature = p256::sign_raw(push_key, input);
  if (!signature) return Error::wrap("signing the push token", signature.error());
  return "vapid t=" + input + "." + base64url_encode(*signature) +
         ", k=" + push_public_key(push_key);
}

}  // namespace vorlen::push
