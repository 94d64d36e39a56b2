// Pairing codes and device tokens. Codes and tokens exist in readable form
// only in memory and on the phone; the store sees their hashes.
#include "core/phone/pairing.h"

#include <cstdlib>

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/unicode.h"

namespace vorlen::phone {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<std::string> os_random(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return Error::wrap("the OS random source", bytes.error());
  return bytes.take();
}

std::string hash_text(std::string_view text) { return base64url_encode(sha256(text)); }

std::string hash_pair_code(std::string_view code) { return hash_text(to_upper(trim(code))); }

std::string normalize_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (ascii_alnum(c)) out.push_back(c);
  }
  return out;
}

Result<PairingCode> make_pairing_code(db::Connection& c, bool face_id, std::int64_t now) {
  std::string bytes = VORLEN_TRY(os_random(kPairCodeLength));
  std::string symbols;
  for (unsigned char b : bytes) symbols.push_back(kPairAlphabet[b % kPairAlphabet.size()]);
  PairingCode code;
  code.display = symbols.substr(0, 4) + "-" + symbols.substr(4);
  code.expires_at = now + kPairCodeSeconds;
  VORLEN_TRY(db::insert_pair_code(c, hash_pair_code(symbols), code.expires_at, face_id, now));
  return code;
}

std::optional<std::string> pair_link(std::string_view phone_address, std::string_view code) {
  std::string_view address = trim(phone_address);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.empty()) return std::nullopt;
  std::string symbols;
  for (char ch : code) {
    if (ch != '-') symbols.push_back(ch);
  }
  std::string link(kPairingPage);
  link += "#u=";
  link += address;
  link += "&pair=";
  link += symbols;
  return link;
}

std::string device_name(std::string_view sent) {
  std::string name = mend_name(sent, kDeviceNameChars);
  if (name.empty()) return std::string(kDefaultDeviceName);
  return name;
}

std::optional<std::string> review_code_from_env() {
  const char* v = std::getenv("VORLEN_REVIEW_CODE");
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Result<Paired> pair_phone(db::Connection& c, std::string_view typed_code, std::string_view name,
                          const std::optional<std::string>& review_code, std::int64_t now) {
  std::string typed = normalize_code(typed_code);
  bool face_id = false;
  bool by_review = false;
  if (review_code) {
    std::string review = normalize_code(*review_code);
    by_review = review.size() >= kPairCodeLength && ascii_iequals(review, typed);
  }
  if (!by_review) {
    auto used = VORLEN_TRY(db::use_pair_code(c, hash_pair_code(typed), now));
    if (!used) return Error(std::string(kBadCodeText));
    face_id = *used;
  }
  std::string token = base64url_encode(VORLEN_TRY(os_random(kDeviceTokenBytes)));
  db::Device device =
      VORLEN_TRY(db::insert_device(c, device_name(name), hash_text(trim(token)), face_id, now));
  return Paired{std::move(device), std::move(token)};
}

Result<std::optional<db::Device>> device_for_token(db::Connection& c, std::string_view token,
                                                   std::int64_t now) {
  return db::device_by_token(c, hash_text(trim(token)), now);
}

}  // namespace vorlen::phone
