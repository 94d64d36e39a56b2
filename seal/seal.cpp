// Sealing and opening boxes; see seal.h for the format.
#include "seal/seal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "seal/seal_internal.h"

namespace vorlen::seal {

namespace {

// The random source is taken never to fail; when it does, nothing sealed now
// could be trusted, so the program stops rather than answer.
[[noreturn]] void random_failed() {
  std::fputs("internal fault: OS randomness\n", stderr);
  std::abort();
}

void fill_random(unsigned char* out, std::size_t n, bool secret) {
  int ok =
      secret ? RAND_priv_bytes(out, static_cast<int>(n)) : RAND_bytes(out, static_cast<int>(n));
  if (ok != 1) random_failed();
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view as_text(const Key& k) {
  return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
}

// A fixed scalar: for a low-order point every scalar gives all zeros.
constexpr Key kProbe = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                        0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                        0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};

}  // namespace

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

void wipe(std::string& s) {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

SecretKey new_seal_keypair() {
  Key k{};
  fill_random(k.data(), k.size(), true);
  SecretKey secret(k);
  OPENSSL_cleanse(k.data(), k.size());
  return secret;
}

std::string public_key_text(const SecretKey& secret) {
  return detail::base64url_encode(as_text(detail::x25519_base(secret.bytes())));
}

std::optional<Key> parse_public_key(std::string_view text) {
  if (text.size() > detail::kMaxKeyText) return std::nullopt;
  auto bytes = detail::base64url_decode(trim(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key k{};
  std::memcpy(k.data(), bytes->data(), k.size());
  if (!detail::x25519(kProbe, k)) return std::nullopt;
  return k;
}

namespace detail {

Expected<std::string> derive_seal_key(const SecretKey& own, const Key& their, const Key& ephemeral,
                                      const Key& recipient) {
  auto shared = x25519(own.bytes(), their);
  if (!shared) return Expected<std::string>::failure("not a usable key");
  std::string salt(as_text(ephemeral));
  salt += as_text(recipient);
  auto key = hkdf_sha256(salt, as_text(*shared), kInfo, 32);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!key) return Expected<std::string>::failure("key derivation failed");
  return std::move(*key);
}

Expected<std::string> seal_box_with(std::string_view recipient_key_text, std::string_view message,
                                    std::string_view label, const SecretKey& ephemeral,
                                    std::string_view nonce) {
  auto recipient = parse_public_key(recipient_key_text);
  if (!recipient) return Expected<std::string>::failure("not a public key");
  Key ephemeral_public = x25519_base(ephemeral.bytes());
  auto key = derive_seal_key(ephemeral, *recipient, ephemeral_public, *recipient);
  if (!key) return key;
  auto sealed = aes256gcm_seal(key.value(), nonce, label, message);
  wipe(key.value());
  if (!sealed) return sealed;
  std::string box;
  box.reserve(kHeaderBytes + sealed.value().size());
  box += static_cast<char>(kVersion);
  box += as_text(ephemeral_public);
  box += nonce;
  box += sealed.value();
  return base64url_encode(box);
}

}  // namespace detail

Expected<std::string> seal_box(std::string_view recipient_key_text, std::string_view message,
                               std::string_view label) {
  if (!parse_public_key(recipient_key_text))
    return Expected<std::string>::failure("not a public key");
  SecretKey ephemeral = new_seal_keypair();
  std::string nonce(detail::kNonceBytes, '\0');
  fill_random(reinterpret_cast<unsigned char*>(nonce.data()), nonce.size(), false);
  return detail::seal_box_with(recipient_key_text, message, label, ephemeral, nonce);
}

Expected<std::string> open_box(const SecretKey& secret, std::string_view box_text,
                               std::string_view label) {
  auto fail = [] { return Expected<std::string>::failure("not a sealed box"); };
  auto bytes = detail::base64url_decode(trim(box_text));
  if (!bytes || bytes->size() < detail::kMinBoxBytes ||
      static_cast<unsigned char>((*bytes)[0]) != detail::kVersion) {
    return fail();
  }
  Key ephemeral{};
  std::memcpy(ephemeral.data(), bytes->data() + 1, ephemeral.size());
  Key own_public = detail::x25519_base(secret.bytes());
  auto key = detail::derive_seal_key(secret, ephemeral, ephemeral, own_public);
  if (!key) return key;
  std::string_view all(*bytes);
  auto opened = detail::aes256gcm_open(key.value(), all.substr(33, detail::kNonceBytes), label,
                                       all.substr(detail::kHeaderBytes));
  wipe(key.value());
  return opened;
}

}  // namespace vorlen::seal
