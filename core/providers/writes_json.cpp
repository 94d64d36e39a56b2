// Connector write requests and passkey records from parsed JSON; see
// writes_json.h.
//
// One reader serves the five records: each is described by its name and its
// fields in declaration order, with a member pointer per field, so the object
// form, the array form and every error text come from that description.
#include "core/providers/writes_json.h"

#include <array>
#include <variant>

#include "core/base/json_reader.h"

namespace vorlen {

namespace {

template <class Rec>
struct MemberField {
  std::string_view key;
  std::variant<std::string Rec::*, Json Rec::*> member;  // text or any value
};

template <class Rec, std::size_t N>
struct Shape {
  std::string_view name;  // "WriteRequest", ...
  std::array<MemberField<Rec>, N> fields;
};

template <class Rec>
std::optional<std::string> take(Rec& rec, const MemberField<Rec>& f, const Json& v) {
  if (auto* any = std::get_if<Json Rec::*>(&f.member)) {
    rec.*(*any) = v;
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type_text(v, "a string");
  rec.*std::get<std::string Rec::*>(f.member) = v.get<std::string>();
  return std::nullopt;
}

template <class Rec, std::size_t N>
Result<Rec> read_shape(const Json& value, const Shape<Rec, N>& shape) {
  Rec rec{};
  const std::string name(shape.name);
  if (value.is_object()) {
    std::array<bool, N> given{};
    for (const auto& [key, v] : value.items()) {  // ascending names, as parsed
      for (std::size_t i = 0; i < N; ++i) {
        if (shape.fields[i].key != key) continue;
        if (auto bad = take(rec, shape.fields[i], v)) return Error(*bad);
        given[i] = true;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!given[i]) return Error("missing field `" + std::string(shape.fields[i].key) + "`");
    }
    return rec;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        return Error("invalid length " + std::to_string(value.size()) + ", expected struct " +
                     name + " with " + std::to_string(N) + (N == 1 ? " element" : " elements"));
      }
      if (auto bad = take(rec, shape.fields[i], value[i])) return Error(*bad);
    }
    if (value.size() > N) {
      return Error("invalid length " + std::to_string(value.size()) +
                   ", expected fewer elements in array");
    }
    return rec;
  }
  return Error(invalid_type_text(value, "struct " + name));
}

const Shape<WriteRequest, 3> kWriteRequest{"WriteRequest",
                                           {{{"method", &WriteRequest::method},
                                             {"path", &WriteRequest::path},
                                             {"body", &WriteRequest::body}}}};
const Shape<Registration, 3> kRegistration{
    "Registration",
    {{{"credential_id", &Registration::credential_id},
      {"client_data_json", &Registration::client_data_json},
      {"attestation_object", &Registration::attestation_object}}}};
const Shape<AppKeyRegistration, 3> kAppKeyRegistration{
    "AppKeyRegistration",
    {{{"public_key", &AppKeyRegistration::public_key},
      {"challenge", &AppKeyRegistration::challenge},
      {"signature", &AppKeyRegistration::signature}}}};
const Shape<AppKeyAssertion, 2> kAppKeyAssertion{
    "AppKeyAssertion",
    {{{"challenge", &AppKeyAssertion::challenge}, {"signature", &AppKeyAssertion::signature}}}};
const Shape<Assertion, 4> kAssertion{"Assertion",
                                     {{{"credential_id", &Assertion::credential_id},
                                       {"client_data_json", &Assertion::client_data_json},
                                       {"authenticator_data", &Assertion::authenticator_data},
                                       {"signature", &Assertion::signature}}}};

}  // namespace

Json write_request_to_json(const WriteRequest& request) {
  return Json{{"method", request.method}, {"path", request.path}, {"body", request.body}};
}

Result<WriteRequest> write_request_from_json(const Json& value) {
  return read_shape(value, kWriteRequest);
}
Result<Registration> registration_from_json(const Json& value) {
  return read_shape(value, kRegistration);
}
Result<AppKeyRegistration> app_key_registration_from_json(const Json& value) {
  return read_shape(value, kAppKeyRegistration);
}
Result<AppKeyAssertion> app_key_assertion_from_json(const Json& value) {
  return read_shape(value, kAppKeyAssertion);
}
Result<Assertion> assertion_from_json(const Json& value) { return read_shape(value, kAssertion); }

}  // namespace vorlen
