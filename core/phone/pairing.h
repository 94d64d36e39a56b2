// Pairing codes and device tokens: how a phone joins the settlement.
//
// The computer issues a short code (`make_pairing_code`); the phone redeems
// it with a name (`pair_phone`), which registers a device and hands the phone
// a device token once; later connections present the token
// (`device_for_token`). The database only ever holds SHA-256 hashes of codes
// and tokens, written as unpadded base64url.
//
// Every function that takes a `db::Connection` expects the caller to hold
// the core state's database lock around the call; none takes it itself.
// "now" defaults to the clock and can be moved by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/db/devices.h"
#include "core/db/sqlite.h"

namespace vorlen::phone {

// 31 symbols: no I, L, O, 0 or 1, so that a typed code has no look-alikes.
inline constexpr std::string_view kPairAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kPairCodeLength = 8;
inline constexpr std::int64_t kPairCodeSeconds = 600;
inline constexpr std::size_t kDeviceTokenBytes = 32;
inline constexpr std::size_t kDeviceNameChars = 60;
inline constexpr std::string_view kDefaultDeviceName = "A phone";
// The maker's pairing page; the path and fragment keys are fixed.
inline constexpr std::string_view kPairingPage = "https://dunmir.invalid/p";
inline constexpr std::string_view kBadCodeText = "that pairing code is unknown, used or expired";

// `n` bytes from the operating system's secure random source. A failure is
// the error "the OS random source" with the system's error as its cause.
Result<std::string> os_random(std::size_t n);

// SHA-256 of the text's bytes as unpadded base64url (43 characters).
std::string hash_text(std::string_view text);
// The stored form of a typed code: trimmed, upper-cased, then `hash_text`.
std::string hash_pair_code(std::string_view code);
// Keeps only the ASCII letters and digits of a typed code, in order.
std::string normalize_code(std::string_view typed);

struct PairingCode {
  std::string display;          // "ABCD-EFGH"
  std::int64_t expires_at = 0;  // Unix seconds
};

// Makes a code, stores its hash (clearing expired codes first) and returns
// it in display form with its expiry.
Result<PairingCode> make_pairing_code(db::Connection& c, bool face_id,
                                      std::int64_t now = now_seconds());

// The link a phone can open to pair: the pairing page with "#u=", the phone
// address (trimmed, trailing "/" removed, inserted as it is) and "&pair=" with
// the code's eight symbols. None when the phone address is blank.
std::optional<std::string> pair_link(std::string_view phone_address, std::string_view code);

// The name a device is stored under: line breaks and other control
// characters dropped (it is shown in one line) and trimmed, "A phone" when
// empty, cut to 60 characters.
std::string device_name(std::string_view sent);

struct Paired {
  db::Device device;
  std::string token;  // shown to the phone once, never stored
};

// The review code from `VORLEN_REVIEW_CODE`, when set and valid text.
std::optional<std::string> review_code_from_env();

// Redeems a typed code for a new device. A review code (`review_code`, read
// from the environment by default) of at least eight letters and digits
// pairs without an issued code and without a Face ID setup window. Fails
// with `kBadCodeText` for an unknown, used or expired code; database errors
// pass up unchanged.
Result<Paired> pair_phone(db::Connection& c, std::string_view typed_code, std::string_view name,
                          const std::optional<std::string>& review_code = review_code_from_env(),
                          std::int64_t now = now_seconds());

// The live device whose token this is (white space around it ignored), or
// none for an unknown or revoked token.
Result<std::optional<db::Device>> device_for_token(db::Connection& c, std::string_view token,
                                                   std::int64_t now = now_seconds());

}  // namespace vorlen::phone
