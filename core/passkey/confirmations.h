// One-time confirmations: the challenges of Face ID setup and step-up.
//
// The bridge hands a phone a fresh random challenge (`make_confirmation`)
// and remembers for whom and what it was issued; the phone's answer must
// carry it back, and `take_confirmation` spends it before any key or
// signature is looked at. A challenge is good once, for 120 seconds, for the
// device it was issued to and for the same purpose (none for a setup; the
// petition, action and text of one approval).
//
// The store lives in memory only: a restart forgets every challenge. Its
// mutex is held for one map operation and never with another lock, so a
// challenge answered twice at the same moment succeeds at most once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/phone/policy.h"

namespace vorlen::passkey {

// What a step-up approval is for.
using ConfirmationPurpose = phone::AnswerRequest;

inline constexpr std::int64_t kConfirmationSeconds = 120;
inline constexpr std::string_view kUnknownConfirmation =
    "that confirmation is unknown or already used";
inline constexpr std::string_view kExpiredConfirmation = "that confirmation expired; try again";
inline constexpr std::string_view kOtherConfirmation = "that confirmation was for something else";

struct PendingConfirmation {
  std::optional<ConfirmationPurpose> purpose;  // none: a Face ID setup
  std::int64_t device_id = 0;
  std::int64_t expires_at = 0;  // Unix seconds
};

class ConfirmationStore {
 public:
  // Sweeps expired entries, then adds one under `challenge`.
  void put(std::string challenge, PendingConfirmation pending, std::int64_t now);
  // Removes and returns the entry under exactly `challenge`.
  std::optional<PendingConfirmation> take(std::string_view challenge);
  std::size_t size();

 private:
  std::mutex m_;
  std::map<std::string, PendingConfirmation, std::less<>> entries_;
};

// A new challenge (32 random bytes, 43 characters of base64url) for the
// device and purpose, good until now + 120.
Result<std::string> make_confirmation(ConfirmationStore& store, std::int64_t device_id,
                                      std::optional<ConfirmationPurpose> purpose, std::int64_t now);

// Spends the challenge: unknown (or already spent), expired (after its
// expiry second), or for another device or purpose are the three errors.
Status take_confirmation(ConfirmationStore& store, std::string_view challenge,
                         std::int64_t device_id, const std::optional<ConfirmationPurpose>& purpose,
                         std::int64_t now);

}  // namespace vorlen::passkey
