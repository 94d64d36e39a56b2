// Records that travel between parts of the system as parsed JSON values and
// are read back by one set of rules: `WriteRequest`, a connector write held
// in a petition until the human answers it, and the four passkey records a
// phone sends when it sets up or uses Face ID.
//
// The readers check the shape only: an object (members in the order the
// parsed value keeps them; unknown members skipped; every field required) or
// an array of the field values in declaration order. Text fields take only
// JSON strings, the empty one included; `body` takes any value. Decoding and
// verifying the texts (keys, signatures, challenges) belongs to the phone
// bridge, performing the write to the petitions. Errors are plain texts
// without a position (the value was parsed elsewhere).
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {

// A write to a connected service that waits for the human.
struct WriteRequest {
  std::string method;  // "POST", "PATCH", ...
  std::string path;    // joined with the connector's address
  Json body;           // null when the write has no body
  bool operator==(const WriteRequest&) const = default;
};

// A WebAuthn registration.
struct Registration {
  std::string credential_id;
  std::string client_data_json;
  std::string attestation_object;
  bool operator==(const Registration&) const = default;
};

// A key made by the phone app, with its proof.
struct AppKeyRegistration {
  std::string public_key;
  std::string challenge;
  std::string signature;
  bool operator==(const AppKeyRegistration&) const = default;
};

// A confirmation signed by the phone app's key.
struct AppKeyAssertion {
  std::string challenge;
  std::string signature;
  bool operator==(const AppKeyAssertion&) const = default;
};

// A WebAuthn assertion.
struct Assertion {
  std::string credential_id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  bool operator==(const Assertion&) const = default;
};

// {"body", "method", "path"}.
Json write_request_to_json(const WriteRequest& request);
Result<WriteRequest> write_request_from_json(const Json& value);

Result<Registration> registration_from_json(const Json& value);
Result<AppKeyRegistration> app_key_registration_from_json(const Json& value);
Result<AppKeyAssertion> app_key_assertion_from_json(const Json& value);
Result<Assertion> assertion_from_json(const Json& value);

}  // namespace vorlen
