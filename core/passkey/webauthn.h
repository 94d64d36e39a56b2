// Checking passkey material: WebAuthn registrations and assertions from a
// phone's browser, and the signatures of the phone app's own key.
//
// Only ES256 on P-256 is accepted, the user must be verified, and
// attestation statements are not examined. Every registration and approval
// first spends its one-time confirmation, so a challenge cannot be answered
// twice. Nothing here touches the database or the network; every failure is
// one fixed text that the phone is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/devices.h"
#include "core/passkey/cbor.h"
#include "core/passkey/confirmations.h"

namespace vorlen::passkey {

using db::StoredPasskey;

// The relying party of the phone address "[phone] public_url".
struct RelyingParty {
  std::string rp_id;   // the host, lower case, without port
  std::string origin;  // "https://host[:port]"
  bool operator==(const RelyingParty&) const = default;
};

// The relying party of the phone app's own key.
inline constexpr std::string_view kAppRelyingParty = "dunmir-iphone-app";

// The bodies a phone sends (every field a text; binary ones base64url).
struct Registration {
  std::string credential_id, client_data_json, attestation_object;
};
struct AppKeyRegistration {
  std::string public_key, challenge, signature;
};
struct Assertion {
  std::string credential_id, client_data_json, authenticator_data, signature;
};
struct AppKeyAssertion {
  std::string challenge, signature;
};
// Each body from a JSON object whose named fields are all strings; none
// otherwise (further fields are ignored).
std::optional<Registration> read_registration(const Json& j);
std::optional<AppKeyRegistration> read_app_key_registration(const Json& j);
std::optional<Assertion> read_assertion(const Json& j);
std::optional<AppKeyAssertion> read_app_key_assertion(const Json& j);

struct AuthenticatorData {
  std::uint32_t counter = 0;
  std::optional<std::string> credential_id;  // with attested credential data
  std::optional<CborValue> public_key;
};

// A base64url field as phones send it: trimmed, trailing "=" dropped, then
// decoded strictly; "<label> isn't base64url" otherwise.
Result<std::string> decode_field(std::string_view text, std::string_view label);

Result<RelyingParty> check_phone_address(std::string_view public_url);

Result<std::string> client_data_challenge(std::string_view client_data_json);
// The SHA-256 of the client data after its type, challenge, origin and
// crossOrigin passed.
Result<std::string> check_client_data(std::string_view client_data, std::string_view type,
                                      const RelyingParty& rp, std::string_view challenge);
Result<AuthenticatorData> read_authenticator_data(std::string_view data, std::string_view rp_id);

Result<StoredPasskey> verify_attestation(const RelyingParty& rp, std::string_view challenge,
                                         const Registration& reg);
// The new signature counter.
Result<std::uint32_t> verify_assertion(const RelyingParty& rp, std::string_view challenge,
                                       const StoredPasskey& stored, const Assertion& a);
Status check_app_key_signature(std::string_view key, std::string_view purpose_word,
                               std::string_view challenge, std::string_view signature);

Result<StoredPasskey> register_webauthn(ConfirmationStore& store, const RelyingParty& rp,
                                        std::int64_t device_id, const Registration& reg,
                                        std::int64_t now);
Result<StoredPasskey> register_passkey(ConfirmationStore& store, std::int64_t device_id,
                                       const AppKeyRegistration& reg, std::int64_t now);
Result<std::uint32_t> confirm_with_webauthn(ConfirmationStore& store, const RelyingParty& rp,
                                            std::int64_t device_id,
                                            const ConfirmationPurpose& purpose,
                                            const StoredPasskey& stored, const Assertion& a,
                                            std::int64_t now);
Status confirm_with_app_key(ConfirmationStore& store, std::int64_t device_id,
                            const ConfirmationPurpose& purpose, const StoredPasskey& stored,
                            const AppKeyAssertion& a, std::int64_t now);

}  // namespace vorlen::passkey
