// A software authenticator for tests: an OpenSSL-made P-256 key that
// answers WebAuthn creations and assertions the way a phone's browser does,
// and signs the phone app's texts. Every part can be spoiled on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/json.h"
#include "core/base/p256.h"
#include "core/passkey/cbor.h"

namespace vorlen::passkey::testing {

inline constexpr std::uint8_t kUp = 0x01, kUv = 0x04, kAt = 0x40, kEd = 0x80;

struct Authenticator {
  std::string scalar = p256::generate_scalar().value();
  std::string point = *p256::public_point(scalar);
  std::string credential_id = std::string("cred-\x01\x02\xff", 8);
  std::uint32_t counter = 0;

  CborValue cose_key() const {
    return CborValue{
        CborValue::Map{{CborValue::integer(1), CborValue::integer(2)},
                       {CborValue::integer(3), CborValue::integer(-7)},
                       {CborValue::integer(-1), CborValue::integer(1)},
                       {CborValue::integer(-2), CborValue::bytes(point.substr(1, 32))},
                       {CborValue::integer(-3), CborValue::bytes(point.substr(33, 32))}}};
  }

  // Authenticator data for `rp_id` with `flags`; attested credential data
  // when kAt is set (then `extra` follows the key).
  std::string auth_data(const std::string& rp_id, std::uint8_t flags, std::uint32_t count,
                        const std::string& extra = "") const {
    std::string d = sha256(rp_id);
    d.push_back(static_cast<char>(flags));
    for (int i = 3; i >= 0; --i) d.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
    if (flags & kAt) {
      d += std::string(16, '\x11');  // the model id
      d.push_back(static_cast<char>(credential_id.size() >> 8));
      d.push_back(static_cast<char>(credential_id.size() & 0xff));
      d += credential_id;
      d += write_cbor(cose_key());
      d += extra;
    }
    return d;
  }

  static std::string client_data(const std::string& type, const std::string& challenge,
                                 const std::string& origin, const Json& cross = nullptr) {
    Json j = {{"type", type}, {"challenge", challenge}, {"origin", origin}};
    if (!cross.is_null()) j["crossOrigin"] = cross;
    return j.dump();
  }

  static std::string attestation(const std::string& auth) {
    return write_cbor(
        CborValue{CborValue::Map{{CborValue::text("fmt"), CborValue::text("none")},
                                 {CborValue::text("attStmt"), CborValue{CborValue::Map{}}},
                                 {CborValue::text("authData"), CborValue::bytes(auth)}}});
  }

  // {credential_id, client_data_json, attestation_object} of a creation.
  Json registration(const std::string& rp_id, const std::string& origin,
                    const std::string& challenge, std::uint8_t flags = kUp | kUv | kAt) const {
    return {
        {"credential_id", base64url_encode(credential_id)},
        {"client_data_json", base64url_encode(client_data("webauthn.create", challenge, origin))},
        {"attestation_object", base64url_encode(attestation(auth_data(rp_id, flags, counter)))}};
  }

  std::string sign(const std::string& message) const {
    return p256::sign_der(scalar, message).value();
  }

  // {credential_id, client_data_json, authenticator_data, signature} of an
  // assertion with the counter given.
  Json assertion(const std::string& rp_id, const std::string& origin, const std::string& challenge,
                 std::uint32_t count, std::uint8_t flags = kUp | kUv) const {
    std::string client = client_data("webauthn.get", challenge, origin);
    std::string auth = auth_data(rp_id, flags, count);
    return {{"credential_id", base64url_encode(credential_id)},
            {"client_data_json", base64url_encode(client)},
            {"authenticator_data", base64url_encode(auth)},
            {"signature", base64url_encode(sign(auth + sha256(client)))}};
  }

  // The phone app's texts: "dunmir-face-id:<word>:<challenge>".
  std::string app_signature(const std::string& word, const std::string& challenge) const {
    return base64url_encode(sign("dunmir-face-id:" + word + ":" + challenge));
  }
};

}  // namespace vorlen::passkey::testing
