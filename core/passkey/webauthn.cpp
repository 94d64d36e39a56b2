// WebAuthn and app-key checks; see webauthn.h. The orders of the checks
// are fixed: the first failing one names the error.
#include "core/passkey/webauthn.h"

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/p256.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/passkey/passkey_internal.h"
#include "core/web/url.h"

namespace vorlen::passkey {

namespace {

constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;
constexpr std::uint8_t kAttested = 0x40;
constexpr std::uint8_t kExtensions = 0x80;

std::string strip_padding(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return std::string(s);
}

template <class T, std::size_t N>
std::optional<T> read_strings(const Json& j, const char* const (&names)[N],
                              std::string T::*const (&members)[N]) {
  if (!j.is_object()) return std::nullopt;
  T out;
  for (std::size_t i = 0; i < N; ++i) {
    auto it = j.find(names[i]);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    out.*members[i] = it->template get<std::string>();
  }
  return out;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

Status check_signature(std::string_view key, std::string_view message, std::string_view der) {
  switch (p256::verify_der(key, message, der)) {
    case p256::Verify::ok: return ok_status();
    case p256::Verify::bad_key: return fail("the stored key is damaged");
    case p256::Verify::malformed: return fail("the signature is malformed");
    case p256::Verify::mismatch: break;
  }
  return fail("the Face ID signature didn't verify");
}

}  // namespace

std::optional<Registration> read_registration(const Json& j) {
  static const char* const names[] = {"credential_id", "client_data_json", "attestation_object"};
  static std::string Registration::*const members[] = {&Registration::credential_id,
                                                       &Registration::client_data_json,
                                                       &Registration::attestation_object};
  return read_strings<Registration>(j, names, members);
}

std::optional<AppKeyRegistration> read_app_key_registration(const Json& j) {
  static const char* const names[] = {"public_key", "challenge", "signature"};
  static std::string AppKeyRegistration::*const members[] = {&AppKeyRegistration::public_key,
                                                             &AppKeyRegistration::challenge,
                                                             &AppKeyRegistration::signature};
  return read_strings<AppKeyRegistration>(j, names, members);
}

std::optional<Assertion> read_assertion(const Json& j) {
  static const char* const names[] = {"credential_id", "client_data_json", "authenticator_data",
                                      "signature"};
  static std::string Assertion::*const members[] = {
      &Assertion::credential_id, &Assertion::client_data_json, &Assertion::authenticator_data,
      &Assertion::signature};
  return read_strings<Assertion>(j, names, members);
}

std::optional<AppKeyAssertion> read_app_key_assertion(const Json& j) {
  static const char* const names[] = {"challenge", "signature"};
  static std::string AppKeyAssertion::*const members[] = {&AppKeyAssertion::challenge,
                                                          &AppKeyAssertion::signature};
  return read_strings<AppKeyAssertion>(j, names, members);
}

Result<std::string> decode_field(std::string_view text, std::string_view label) {
  auto decoded = base64url_decode(strip_padding(trim(text)));
  if (!decoded) return fail(std::string(label) + " isn't base64url");
  return *decoded;
}

Result<RelyingParty> check_phone_address(std::string_view public_url) {
  auto url = web::parse_url(trim(public_url));
  if (!url || url->host_kind == web::Url::HostKind::none) {
    return fail("set the phone address on the computer first");
  }
  if (url->scheme != "https") return fail("Face ID needs the phone address to be https");
  if (url->host_kind != web::Url::HostKind::domain || url->host.starts_with("[")) {
    return fail("Face ID needs the phone address to be a name, not an IP address");
  }
  RelyingParty rp;
  rp.rp_id = url->host;
  rp.origin = "https://" + url->host;
  if (url->port) rp.origin += ":" + std::to_string(*url->port);
  return rp;
}

Result<std::string> client_data_challenge(std::string_view client_data_json) {
  std::string bytes = VORLEN_TRY(decode_field(client_data_json, "client data"));
  Json j = VORLEN_TRY(parse_json(bytes));
  if (!j.is_object() || !j.contains("challenge") || !j["challenge"].is_string()) {
    return fail("client data has no challenge");
  }
  return j["challenge"].get<std::string>();
}

Result<std::string> check_client_data(std::string_view client_data, std::string_view type,
                                      const RelyingParty& rp, std::string_view challenge) {
  auto parsed = parse_json(client_data);
  if (!parsed) return fail("client data isn't JSON");
  const Json& j = *parsed;
  auto text = [&](const char* key) -> const std::string* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* t = text("type");
  if (!t || *t != type) return fail("wrong kind of WebAuthn response");
  const std::string* c = text("challenge");
  if (!c || *c != challenge) return fail("the response answers a different challenge");
  const std::string* o = text("origin");
  if (!o || *o != rp.origin) {
    return fail("Face ID was used from " + (o ? echo_text(*o) : std::string("?")) +
                " but this computer expects " + rp.origin);
  }
  if (j.is_object() && j.contains("crossOrigin") && j["crossOrigin"] == Json(true)) {
    return fail("cross-origin WebAuthn isn't accepted");
  }
  return sha256(client_data);
}

Result<AuthenticatorData> read_authenticator_data(std::string_view data, std::string_view rp_id) {
  if (data.size() < 37) return fail("authenticator data is too short");
  if (data.substr(0, 32) != sha256(rp_id)) {
    return fail("the passkey belongs to a different site than " + std::string(rp_id));
  }
  auto flags = static_cast<std::uint8_t>(data[32]);
  if (!(flags & kUserPresent) || !(flags & kUserVerified)) {
    return fail("Face ID (or the device passcode) has to confirm this");
  }
  AuthenticatorData out;
  out.counter = be32(data, 33);
  if (!(flags & kAttested)) return out;
  if (data.size() < 53) return fail("attested data is truncated");
  std::string_view attested = data.substr(53);
  auto byte = [&](std::size_t i) -> std::size_t {
    return i < attested.size() ? static_cast<std::uint8_t>(attested[i]) : 0;
  };
  std::size_t len = (byte(0) << 8) | byte(1);
  if (attested.size() < 2 + len) return fail("credential id is truncated");
  out.credential_id = std::string(attested.substr(2, len));
  std::size_t pos = 2 + len;
  out.public_key = VORLEN_TRY(read_cbor(attested, pos, 0));
  if (!(flags & kExtensions) && pos != attested.size()) {
    return fail("authenticator data has trailing bytes");
  }
  return out;
}

Result<StoredPasskey> verify_attestation(const RelyingParty& rp, std::string_view challenge,
                                         const Registration& reg) {
  std::string client = VORLEN_TRY(decode_field(reg.client_data_json, "client data"));
  VORLEN_TRY(check_client_data(client, "webauthn.create", rp, challenge));
  std::string attestation = VORLEN_TRY(decode_field(reg.attestation_object, "attestation"));
  std::size_t pos = 0;
  CborValue object = VORLEN_TRY(read_cbor(attestation, pos, 0));
  const CborValue* auth = object.find(CborValue::text("authData"));
  const auto* auth_bytes = auth ? std::get_if<CborValue::Bytes>(&auth->v) : nullptr;
  if (!auth_bytes) return fail("attestation has no authenticator data");
  AuthenticatorData data = VORLEN_TRY(read_authenticator_data(auth_bytes->b, rp.rp_id));
  if (!data.credential_id || !data.public_key) {
    return fail("the authenticator didn't return a credential");
  }
  std::string id = base64url_encode(*data.credential_id);
  if (id != strip_padding(reg.credential_id)) {
    return fail("credential id doesn't match the authenticator data");
  }
  std::string point = VORLEN_TRY(check_cose_key(*data.public_key));
  StoredPasskey out;
  out.passkey_id = id;
  out.passkey_key = base64url_encode(point);
  out.passkey_rp = rp.rp_id;
  out.passkey_count = data.counter;
  return out;
}

Result<std::uint32_t> verify_assertion(const RelyingParty& rp, std::string_view challenge,
                                       const StoredPasskey& stored, const Assertion& a) {
  if (stored.passkey_rp != rp.rp_id) {
    return fail("this phone's Face ID was set up for " + stored.passkey_rp +
                "; on the computer, allow Face ID setup again");
  }
  if (strip_padding(a.credential_id) != stored.passkey_id) {
    return fail("that isn't this phone's passkey");
  }
  std::string client = VORLEN_TRY(decode_field(a.client_data_json, "client data"));
  std::string client_hash = VORLEN_TRY(check_client_data(client, "webauthn.get", rp, challenge));
  std::string auth = VORLEN_TRY(decode_field(a.authenticator_data, "authenticator data"));
  AuthenticatorData data = VORLEN_TRY(read_authenticator_data(auth, rp.rp_id));
  std::string message = auth + client_hash;
  std::string key = VORLEN_TRY(decode_field(stored.passkey_key, "stored key"));
  if (!p256::valid_point(key)) return fail("the stored key is damaged");
  std::string signature = VORLEN_TRY(decode_field(a.signature, "signature"));
  VORLEN_TRY(check_signature(key, message, signature));
  std::uint32_t c = data.counter;
  std::uint32_t s = stored.passkey_count;
  if (!((c == 0 && s == 0) || c > s)) {
    return fail("this passkey's counter went backwards; it may have been cloned");
  }
  return c;
}

Status check_app_key_signature(std::string_view key, std::string_view purpose_word,
                               std::string_view challenge, std::string_view signature) {
  if (!p256::valid_point(key)) return fail("the phone's Face ID key isn't a P-256 key");
  std::string der = VORLEN_TRY(decode_field(signature, "signature"));
  std::string message =
      "dunmir-face-id:" + std::string(purpose_word) + ":" + std::string(challenge);
  return check_signature(key, message, der);
}

Result<StoredPasskey> register_webauthn(ConfirmationStore& store, const RelyingParty& rp,
                                        std::int64_t device_id, const Registration& reg,
                                        std::int64_t now) {
  std::string challenge = VORLEN_TRY(client_data_challenge(reg.client_data_json));
  VORLEN_TRY(take_confirmation(store, challenge, device_id, std::nullopt, now));
  return verify_attestation(rp, challenge, reg);
}

Result<StoredPasskey> register_passkey(ConfirmationStore& store, std::int64_t device_id,
                                       const AppKeyRegistration& reg, std::int64_t now) {
  VORLEN_TRY(take_confirmation(store, reg.challenge, device_id, std::nullopt, now));
  std::string key = VORLEN_TRY(decode_field(reg.public_key, "public key"));
  if (key.size() != p256::kPointBytes || key[0] != '\x04') {
    return fail("the phone's Face ID key should be an uncompressed P-256 point");
  }
  VORLEN_TRY(check_app_key_signature(key, "register", reg.challenge, reg.signature));
  StoredPasskey out;
  out.passkey_id = "app-" + base64url_encode(sha256(key)).substr(0, 16);
  out.passkey_key = base64url_encode(key);
  out.passkey_rp = std::string(kAppRelyingParty);
  out.passkey_count = 0;
  return out;
}

Result<std::uint32_t> confirm_with_webauthn(ConfirmationStore& store, const RelyingParty& rp,
                                            std::int64_t device_id,
                                            const ConfirmationPurpose& purpose,
                                            const StoredPasskey& stored, const Assertion& a,
                                            std::int64_t now) {
  std::string challenge = VORLEN_TRY(client_data_challenge(a.client_data_json));
  VORLEN_TRY(take_confirmation(store, challenge, device_id, purpose, now));
  return verify_assertion(rp, challenge, stored, a);
}

Status confirm_with_app_key(ConfirmationStore& store, std::int64_t device_id,
                            const ConfirmationPurpose& purpose, const StoredPasskey& stored,
                            const AppKeyAssertion& a, std::int64_t now) {
  if (stored.passkey_rp != kAppRelyingParty) {
    return fail(
        "this phone's Face ID was set up in Safari; approve from there, or set it up again in "
        "the app");
  }
  VORLEN_TRY(take_confirmation(store, a.challenge, device_id, purpose, now));
  std::string key = VORLEN_TRY(decode_field(stored.passkey_key, "stored key"));
  return check_app_key_signature(key, "approve", a.challenge, a.signature);
}

}  // namespace vorlen::passkey
