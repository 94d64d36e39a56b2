// The cloud backup's container, its recovery code and its id; see
// cloud_backup.h. Pure functions of their inputs (encryption also reads the
// random source); OpenSSL does the AES-256-GCM.
#include <openssl/evp.h>

#include <memory>

#include "core/base/digest.h"
#include "core/base/random.h"
#include "core/base/unicode.h"
#include "core/cloud_backup/cloud_backup.h"

namespace vorlen::cloud_backup {

namespace {

constexpr std::uint64_t kMaxPlaintext = 1ull << 36;
constexpr std::string_view kIdLabel = "dunmir-cloud-backup-id";

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<std::string> encrypt_backup(const BackupKey& key, std::string_view plaintext) {
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return Error("no randomness");
  if (plaintext.size() > kMaxPlaintext) return Error("couldn't encrypt the backup");
  const Error failed("couldn't encrypt the backup");
  Cipher c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1) {
    return failed;
  }
  std::string out;
  out.reserve(kMagic.size() + kNonceSize + plaintext.size() + kTagSize);
  out += kMagic;
  out += *nonce;
  std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  const auto* src = reinterpret_cast<const unsigned char*>(plaintext.data());
  // EVP takes lengths as int: feed the plaintext in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  std::size_t done = 0;
  while (done < plaintext.size()) {
    int n = int(std::min(kPiece, plaintext.size() - done));
    int written = 0;
    if (EVP_EncryptUpdate(c.get(), dst + done, &written, src + done, n) != 1) return failed;
    done += std::size_t(written);
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.get(), dst + done, &tail) != 1) return failed;
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), dst + plaintext.size()) !=
      1) {
    return failed;
  }
  return out;
}

Result<std::string> decrypt_backup(const BackupKey& key, std::string_view container) {
  const std::size_t head = kMagic.size() + kNonceSize;
  if (container.size() < head || container.substr(0, kMagic.size()) != kMagic) {
    return Error(std::string(kNotACloudBackup));
  }
  const Error wrong{std::string(kWrongCode)};
  if (container.size() < head + kTagSize) return wrong;
  std::size_t sealed = container.size() - head - kTagSize;
  if (sealed > kMaxPlaintext) return wrong;
  const auto* nonce = reinterpret_cast<const unsigned char*>(container.data() + kMagic.size());
  const auto* cipher = reinterpret_cast<const unsigned char*>(container.data() + head);
  std::string tag(container.substr(head + sealed));

  Cipher c(EVP_CIPHER_CTX_new());
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1) {
    return wrong;
  }
  std::string plain(sealed, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  constexpr std::size_t kPiece = 1u << 30;
  std::size_t done = 0;
  while (done < sealed) {
    int n = int(std::min(kPiece, sealed - done));
    int written = 0;
    if (EVP_DecryptUpdate(c.get(), dst + done, &written, cipher + done, n) != 1) {
      wipe(plain);
      return wrong;
    }
    done += std::size_t(written);
  }
  int tail = 0;
  // The tag is checked here (in constant time); on a mismatch nothing
  // decrypted leaves this function.
  if (EVP_DecryptFinal_ex(c.get(), dst + done, &tail) != 1) {
    wipe(plain);
    return wrong;
  }
  return plain;
}

std::string make_recovery_code(const BackupKey& key) {
  std::string symbols;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : key) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      symbols += kCodeAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) symbols += kCodeAlphabet[(buffer << (5 - bits)) & 31];
  std::string code;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += symbols[i];
  }
  return code;
}

Result<BackupKey> parse_recovery_code(std::string_view code) {
  std::string upper = to_upper(code);
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : upper) {
    bool ascii_alnum =
        (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (!ascii_alnum) continue;
    auto at = kCodeAlphabet.find(ch);
    if (at == std::string_view::npos) {
      wipe(bytes);
      wipe(upper);
      return Error("that recovery code has a letter it can't have");
    }
    buffer = (buffer << 5) | std::uint32_t(at);
    bits += 5;
    if (bits >= 8) {
      // Symbols past the 52nd are checked but add nothing to the key.
      if (bytes.size() < 32) bytes += char((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
    buffer &= (1u << bits) - 1;
  }
  wipe(upper);
  if (bytes.size() < 32) {
    wipe(bytes);
    return Error("that recovery code is too short");
  }
  BackupKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(bytes[i]);
  wipe(bytes);
  return key;
}

std::string backup_id(const BackupKey& key) {
  std::string input(kIdLabel);
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  std::string id = sha256_hex(input);
  wipe(input);
  return id;
}

}  // namespace vorlen::cloud_backup
