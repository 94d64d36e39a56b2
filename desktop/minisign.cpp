// Minisign files and their Ed25519 check; see minisign.h.
#include "desktop/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/base64.h"

namespace vorlen::desktop::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Error invalid() { return Error(std::string(kInvalidEncoding)); }

// The file's lines without their line ends ("\n" or "\r\n"); empty lines at
// the end dropped. None when the file is too long to be one of ours.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text) {
  if (text.size() > kMaxMinisignFile) return std::nullopt;
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A base64 line that must decode to exactly `size` bytes.
std::optional<std::string> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(trim_end(line));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig,
                    std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
               EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (!lines || lines->size() != 2 || !(*lines)[0].starts_with(kUntrusted)) return invalid();
  auto raw = decode_exact((*lines)[1], 2 + 8 + 32);
  if (!raw || raw->compare(0, 2, "Ed") != 0) return invalid();
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> read_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (!lines || lines->size() != 4 || !(*lines)[0].starts_with(kUntrusted) ||
      !(*lines)[2].starts_with(kTrusted)) {
    return invalid();
  }
  auto raw = decode_exact((*lines)[1], 2 + 8 + 64);
  auto global = decode_exact((*lines)[3], 64);
  if (!raw || !global) return invalid();
  Signature sig;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg == "Ed") {
    sig.prehashed = false;
  } else {
    return invalid();
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  sig.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

std::string blake2b512(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_blake2b512(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view bytes) {
  if (key.key_id != sig.key_id) return Error(std::string(kOtherKey));
  std::string digest;
  std::string_view message = bytes;
  if (sig.prehashed) {
    digest = blake2b512(bytes);
    if (digest.size() != 64) return Error(std::string(kVerificationFailed));
    message = digest;
  }
  if (!ed25519_verify(key.key, sig.signature.data(), message)) {
    return Error(std::string(kVerificationFailed));
  }
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), global_message)) {
    return Error(std::string(kVerificationFailed));
  }
  return ok_status();
}

}  // namespace vorlen::desktop::minisign
