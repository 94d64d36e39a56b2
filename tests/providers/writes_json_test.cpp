// Connector write requests and passkey records read from parsed JSON, with
// the error texts of each failure.
#include "core/providers/writes_json.h"

#include <gtest/gtest.h>

#include "core/base/json_reader.h"
#include "tests/base/json_literal.h"

using namespace vorlen;

namespace {

using vorlen::test_support::j;

TEST(WriteRequestJson, WrittenSortedAndReadInBothForms) {
  WriteRequest w{"POST", "/repos/o/n/issues/1/comments", j(R"({"body":"hi"})")};
  EXPECT_EQ(compact_json(write_request_to_json(w)),
            R"({"body":{"body":"hi"},"method":"POST","path":"/repos/o/n/issues/1/comments"})");
  EXPECT_EQ(*write_request_from_json(write_request_to_json(w)), w);

  for (const char* body : {"null", "3", "[1,{}]", R"({"a":{"b":[]}})"}) {
    auto r = write_request_from_json(
        j(std::string(R"({"path":"/p","x":1,"body":)") + body + R"(,"method":""})"));
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(*r, (WriteRequest{"", "/p", j(body)}));
  }
  EXPECT_EQ(*write_request_from_json(j(R"(["PATCH","/p",null])")),
            (WriteRequest{"PATCH", "/p", Json()}));
}

TEST(WriteRequestJson, Errors) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {R"({"method":"POST","path":"/p"})", "missing field `body`"},
      {R"({"body":null})", "missing field `method`"},
      {R"({"body":null,"method":5})", "invalid type: integer `5`, expected a string"},
      {R"(["POST","/p"])", "invalid length 2, expected struct WriteRequest with 3 elements"},
      {R"(["POST","/p",null,4])", "invalid length 4, expected fewer elements in array"},
      {R"([1,"/p",null])", "invalid type: integer `1`, expected a string"},
      {R"("POST /p")", R"(invalid type: string "POST /p", expected struct WriteRequest)"},
      {"null", "invalid type: null, expected struct WriteRequest"},
  };
  for (const auto& c : cases) {
    auto r = write_request_from_json(j(c.value));
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().render(), c.want) << c.value;
  }
}

TEST(PasskeyJson, RecordsAndErrors) {
  EXPECT_EQ(*registration_from_json(
                j(R"({"attestation_object":"a","client_data_json":"c","credential_id":"i"})")),
            (Registration{"i", "c", "a"}));
  EXPECT_EQ(*app_key_registration_from_json(j(R"(["k","ch","s"])")),
            (AppKeyRegistration{"k", "ch", "s"}));
  EXPECT_EQ(*app_key_assertion_from_json(j(R"({"challenge":"ch","signature":""})")),
            (AppKeyAssertion{"ch", ""}));
  EXPECT_EQ(*assertion_from_json(j(R"(["i","c","d","s"])")), (Assertion{"i", "c", "d", "s"}));

  struct Case {
    Result<bool> (*read)(const Json&);
    const char* value;
    const char* want;
  } cases[] = {
      {[](const Json& v) -> Result<bool> {
         VORLEN_TRY(registration_from_json(v));
         return true;
       },
       R"("abc")", R"(invalid type: string "abc", expected struct Registration)"},
      {[](const Json& v) -> Result<bool> {
         VORLEN_TRY(app_key_registration_from_json(v));
         return true;
       },
       R"({"public_key":"k","challenge":"c"})", "missing field `signature`"},
      {[](const Json& v) -> Result<bool> {
         VORLEN_TRY(app_key_assertion_from_json(v));
         return true;
       },
       R"({"challenge":"c","signature":null})", "invalid type: null, expected a string"},
      {[](const Json& v) -> Result<bool> {
         VORLEN_TRY(app_key_assertion_from_json(v));
         return true;
       },
       R"(["c"])", "invalid length 1, expected struct AppKeyAssertion with 2 elements"},
      {[](const Json& v) -> Result<bool> {
         VORLEN_TRY(assertion_from_json(v));
         return true;
       },
       R"(["i","c","d"])", "invalid length 3, expected struct Assertion with 4 elements"},
      {[](const Json& v) -> Result<bool> {
         VORLEN_TRY(assertion_from_json(v));
         return true;
       },
       R"({"authenticator_data":1.5})", "invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = c.read(j(c.value));
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().render(), c.want) << c.value;
  }
}

}  // namespace
