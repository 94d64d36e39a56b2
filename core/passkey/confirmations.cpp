// One-time confirmations; see confirmations.h.
#include "core/passkey/confirmations.h"

#include <iterator>

#include "core/base/base64.h"
#include "core/phone/pairing.h"

namespace vorlen::passkey {

void ConfirmationStore::put(std::string challenge, PendingConfirmation pending, std::int64_t now) {
  std::lock_guard<std::mutex> l(m_);
  std::erase_if(entries_, [now](const auto& e) { return e.second.expires_at < now; });
  entries_[std::move(challenge)] = std::move(pending);
}

std::optional<PendingConfirmation> ConfirmationStore::take(std::string_view challenge) {
  std::lock_guard<std::mutex> l(m_);
  auto it = entries_.find(challenge);
  if (it == entries_.end()) return std::nullopt;
  PendingConfirmation p = std::move(it->second);
  entries_.erase(it);
  return p;
}

std::size_t ConfirmationStore::size() {
  std::lock_guard<std::mutex> l(m_);
  return entries_.size();
}

Result<std::string> make_confirmation(ConfirmationStore& store, std::int64_t device_id,
                                      std::optional<ConfirmationPurpose> purpose,
                                      std::int64_t now) {
  std::string challenge = base64url_encode(VORLEN_TRY(phone::os_random(32)));
  store.put(challenge,
            PendingConfirmation{std::move(purpose), device_id, now + kConfirmationSeconds}, now);
  return challenge;
}

Status take_confirmation(ConfirmationStore& store, std::string_view challenge,
                         std::int64_t device_id, const std::optional<ConfirmationPurpose>& purpose,
                         std::int64_t now) {
  auto pending = store.take(challenge);
  if (!pending) return Error(std::string(kUnknownConfirmation));
  if (pending->expires_at < now) return Error(std::string(kExpiredConfirmation));
  if (pending->device_id != device_id || pending->purpose != purpose) {
    return Error(std::string(kOtherConfirmation));
  }
  return ok_status();
}

}  // namespace vorlen::passkey
