// Sealed boxes: a short message readable only by the holder of one X25519
// key pair, with any change detected.
//
// A box is made with a fresh ephemeral X25519 key: the shared secret of the
// ephemeral key and the recipient's key, run through HKDF-SHA256 (salt: the
// ephemeral public key, then the recipient's; info "dunmir-seal-v1"), keys
// AES-256-GCM, and a caller's label is the associated data, so a box opens
// only under the label it was sealed with. The box is
//
//   version 1 | ephemeral public key (32) | nonce (12) | ciphertext | tag (16)
//
// written in the URL-safe base64 alphabet without padding, as public keys
// are (43 characters). Readers of both trim surrounding white space and
// accept nothing but the canonical form.
//
// This library stands alone: it knows nothing of the program around it.
// Secret keys, shared secrets, derived keys and opened messages are
// overwritten with zeros before their memory is released (`wipe` for the
// caller's own copies). Every function is safe to call from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorlen::seal {

// A value or one of this library's error texts (shown to people as they are).
template <class T>
class Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}
  static Expected failure(std::string text) {
    Expected e;
    e.error_ = std::move(text);
    return e;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Expected() = default;
  std::optional<T> value_;
  std::string error_;
};

using Key = std::array<unsigned char, 32>;

// An X25519 secret key; its bytes are wiped when it goes.
class SecretKey {
 public:
  explicit SecretKey(const Key& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  const Key& bytes() const { return bytes_; }

 private:
  Key bytes_;
};

// A new secret key from the operating system's random source. A failing
// source is an internal fault: the process aborts with "OS randomness".
SecretKey new_seal_keypair();

// The key text of the key's public half (43 characters).
std::string public_key_text(const SecretKey& secret);

// The public key a key text holds, or none when the text is longer than 200
// bytes, does not decode to exactly 32 bytes, or is a low-order point.
std::optional<Key> parse_public_key(std::string_view text);

// Seals `message` to the holder of `recipient_key_text` under `label`.
// Errors: "not a public key", "not a usable key", "key derivation failed",
// "bad key", "couldn't seal".
Expected<std::string> seal_box(std::string_view recipient_key_text, std::string_view message,
                               std::string_view label);

// Opens a box sealed to `secret` under `label`. Errors: "not a sealed box",
// "not a usable key", "key derivation failed", "bad key", "the box doesn't
// open with this key". The caller wipes the message when done.
Expected<std::string> open_box(const SecretKey& secret, std::string_view box_text,
                               std::string_view label);

// Overwrites the whole allocation of `s` with zeros and empties it.
void wipe(std::string& s);

}  // namespace vorlen::seal
