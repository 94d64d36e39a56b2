// Passkey checks against a software authenticator with OpenSSL-made keys:
// the phone address, client data, authenticator data, registrations and
// approvals of both kinds, and the one-time confirmations they spend.
#include "core/passkey/webauthn.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/p256.h"
#include "tests/passkey/authenticator.h"

namespace vorlen::passkey {
namespace {

using testing::Authenticator;
using testing::kAt;
using testing::kEd;
using testing::kUp;
using testing::kUv;

const RelyingParty kRp{"phone.example", "https://phone.example"};

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().render();
}

TEST(PhoneAddress, RelyingPartyOrRefusal) {
  struct Case {
    std::string url;
    std::string rp_id, origin, error;
  };
  const std::string kSet = "set the phone address on the computer first";
  const std::string kHttps = "Face ID needs the phone address to be https";
  const std::string kName = "Face ID needs the phone address to be a name, not an IP address";
  std::vector<Case> cases = {
      {"https://phone.example", "phone.example", "https://phone.example", ""},
      {"  HTTPS://Phone.Example:443/path ", "phone.example", "https://phone.example", ""},
      {"https://phone.example:8443/", "phone.example", "https://phone.example:8443", ""},
      {"http://phone.example", "", "", kHttps},
      {"https://203.0.113.9", "", "", kName},
      {"https://[2001:db8::1]", "", "", kName},
      {"https://0x7f.1", "", "", kName},
      {"", "", "", kSet},
      {"   ", "", "", kSet},
      {"phone.example", "", "", kSet},
      {"https://", "", "", kSet},
  };
  for (const Case& c : cases) {
    auto rp = check_phone_address(c.url);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(rp), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(rp.ok()) << c.url << ": " << rp.error().render();
    EXPECT_EQ(rp->rp_id, c.rp_id) << c.url;
    EXPECT_EQ(rp->origin, c.origin) << c.url;
  }
}

TEST(ClientData, TypeChallengeOriginAndCrossOrigin) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  auto cd = [](const Json& j) { return j.dump(); };
  Json good = {{"type", "webauthn.get"}, {"challenge", "abc"}, {"origin", kRp.origin}};
  auto with = [&](const char* k, const Json& v) {
    Json j = good;
    j[k] = v;
    return cd(j);
  };
  std::vector<Case> cases = {
      {"good", cd(good), ""},
      {"crossOrigin false", with("crossOrigin", false), ""},
      {"crossOrigin text", with("crossOrigin", "true"), ""},
      {"crossOrigin true", with("crossOrigin", true), "cross-origin WebAuthn isn't accepted"},
      {"not JSON", "{", "client data isn't JSON"},
      {"not an object", "[1]", "wrong kind of WebAuthn response"},
      {"creation type", with("type", "webauthn.create"), "wrong kind of WebAuthn response"},
      {"other challenge", with("challenge", "abd"), "the response answers a different challenge"},
      {"other origin", with("origin", "https://evil.example"),
       "Face ID was used from https://evil.example but this computer expects "
       "https://phone.example"},
      {"origin not text", with("origin", 5),
       "Face ID was used from ? but this computer expects https://phone.example"},
  };
  for (const Case& c : cases) {
    auto hash = check_client_data(c.bytes, "webauthn.get", kRp, "abc");
    if (c.error.empty()) {
      ASSERT_TRUE(hash.ok()) << c.name << ": " << hash.error().render();
      EXPECT_EQ(*hash, sha256(c.bytes)) << c.name;
    } else {
      EXPECT_EQ(error_of(hash), c.error) << c.name;
    }
  }
  EXPECT_EQ(*client_data_challenge(base64url_encode(cd(good))), "abc");
  EXPECT_EQ(error_of(client_data_challenge(base64url_encode("{\"challenge\":1}"))),
            "client data has no challenge");
  EXPECT_EQ(error_of(client_data_challenge("a+b")), "client data isn't base64url");
  // Padding and white space around a field are forgiven.
  EXPECT_TRUE(client_data_challenge(" " + base64url_encode(cd(good)) + "==\n").ok());
}

TEST(AuthenticatorData, Bounds) {
  Authenticator a;
  std::string good = a.auth_data("phone.example", kUp | kUv | kAt, 9);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"attested", good, ""},
      {"37 bytes without credential", a.auth_data("phone.example", kUp | kUv, 3), ""},
      {"extensions after the key", a.auth_data("phone.example", kUp | kUv | kAt | kEd, 1, "\xa0"),
       ""},
      {"too short", good.substr(0, 36), "authenticator data is too short"},
      {"other site", a.auth_data("other.example", kUp | kUv, 1),
       "the passkey belongs to a different site than phone.example"},
      {"present only", a.auth_data("phone.example", kUp, 1),
       "Face ID (or the device passcode) has to confirm this"},
      {"verified only", a.auth_data("phone.example", kUv, 1),
       "Face ID (or the device passcode) has to confirm this"},
      {"attested but short", good.substr(0, 52), "attested data is truncated"},
      {"length byte missing", good.substr(0, 54), "credential id is truncated"},
      {"id runs past the end", good.substr(0, 60), "credential id is truncated"},
      {"key cut short", good.substr(0, good.size() - 3), "CBOR is truncated"},
      {"trailing bytes", good + std::string(1, '\0'), "authenticator data has trailing bytes"},
  };
  for (const Case& c : cases) {
    auto got = read_authenticator_data(c.bytes, "phone.example");
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().render();
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.name;
    }
  }
  auto read = read_authenticator_data(good, "phone.example");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->counter, 9u);
  EXPECT_EQ(read->credential_id, a.credential_id);
}

TEST(Attestation, RegistersAnEs256Passkey) {
  Authenticator a;
  a.counter = 4;
  Json reg = a.registration(kRp.rp_id, kRp.origin, "ch");
  auto body = [&](const Json& j) { return *read_registration(j); };
  auto key = verify_attestation(kRp, "ch", body(reg));
  ASSERT_TRUE(key.ok()) << key.error().render();
  EXPECT_EQ(key->passkey_id, base64url_encode(a.credential_id));
  EXPECT_EQ(key->passkey_key, base64url_encode(a.point));
  EXPECT_EQ(key->passkey_key.size(), 87u);
  EXPECT_EQ(key->passkey_rp, "phone.example");
  EXPECT_EQ(key->passkey_count, 4u);

  Json padded = reg;
  padded["credential_id"] = reg["credential_id"].get<std::string>() + "==";
  EXPECT_TRUE(verify_attestation(kRp, "ch", body(padded)).ok());

  struct Case {
    std::string name;
    Json reg;
    std::string error;
  };
  auto set = [&](const char* k, std::string v) {
    Json j = reg;
    j[k] = std::move(v);
    return j;
  };
  std::string no_cred = a.auth_data(kRp.rp_id, kUp | kUv, 0);
  // The first "authData" counts, even when a later one is bytes.
  std::string first_not_bytes = write_cbor(
      CborValue{CborValue::Map{{CborValue::text("authData"), CborValue::text("x")},
                               {CborValue::text("authData"),
                                CborValue::bytes(a.auth_data(kRp.rp_id, kUp | kUv | kAt, 0))}}});
  std::vector<Case> cases = {
      {"no credential",
       set("attestation_object", base64url_encode(Authenticator::attestation(no_cred))),
       "the authenticator didn't return a credential"},
      {"authData not bytes first", set("attestation_object", base64url_encode(first_not_bytes)),
       "attestation has no authenticator data"},
      {"other credential id", set("credential_id", base64url_encode("other")),
       "credential id doesn't match the authenticator data"},
      {"id with a trailing space",
       set("credential_id", reg["credential_id"].get<std::string>() + " "),
       "credential id doesn't match the authenticator data"},
      {"attestation not base64url", set("attestation_object", "***"),
       "attestation isn't base64url"},
      {"assertion type",
       set("client_data_json",
           base64url_encode(Authenticator::client_data("webauthn.get", "ch", kRp.origin))),
       "wrong kind of WebAuthn response"},
      {"not verified", a.registration(kRp.rp_id, kRp.origin, "ch", kUp | kAt),
       "Face ID (or the device passcode) has to confirm this"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(verify_attestation(kRp, "ch", body(c.reg))), c.error) << c.name;
  }
}

struct AssertionCase {
  std::string name;
  std::uint32_t stored, counter;
  std::string error;
};

TEST(Assertion, SignatureAndCounter) {
  Authenticator a;
  db::StoredPasskey stored{base64url_encode(a.credential_id), base64url_encode(a.point), kRp.rp_id,
                           0};
  auto check = [&](const Json& j, std::uint32_t count) {
    db::StoredPasskey s = stored;
    s.passkey_count = count;
    return verify_assertion(kRp, "ch", s, *read_assertion(j));
  };
  const std::string kBack = "this passkey's counter went backwards; it may have been cloned";
  std::vector<AssertionCase> counters = {
      {"0 and 0", 0, 0, ""},     {"0 then 1", 0, 1, ""},    {"5 then 6", 5, 6, ""},
      {"5 then 5", 5, 5, kBack}, {"5 then 0", 5, 0, kBack},
  };
  for (const auto& c : counters) {
    auto got = check(a.assertion(kRp.rp_id, kRp.origin, "ch", c.counter), c.stored);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().render();
      EXPECT_EQ(*got, c.counter) << c.name;
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.name;
    }
  }

  Json good = a.assertion(kRp.rp_id, kRp.origin, "ch", 1);
  std::string der = *base64url_decode(good["signature"].get<std::string>());
  auto with = [&](const char* k, std::string v) {
    Json j = good;
    j[k] = std::move(v);
    return j;
  };
  struct Case {
    std::string name;
    Json body;
    db::StoredPasskey stored;
    std::string error;
  };
  db::StoredPasskey app = stored;
  app.passkey_rp = "dunmir-iphone-app";
  db::StoredPasskey damaged = stored;
  damaged.passkey_key = base64url_encode(std::string(65, '\x04'));
  std::vector<Case> cases = {
      {"high S", with("signature", base64url_encode(*p256::flip_s(der))), stored, ""},
      {"padded id", with("credential_id", good["credential_id"].get<std::string>() + "="), stored,
       ""},
      {"raw r and s", with("signature", base64url_encode(*p256::der_to_raw(der))), stored,
       "the signature is malformed"},
      {"DER with a trailing byte", with("signature", base64url_encode(der + std::string(1, '\0'))),
       stored, "the signature is malformed"},
      {"another key's signature", Authenticator{}.assertion(kRp.rp_id, kRp.origin, "ch", 1), stored,
       "that isn't this phone's passkey"},
      {"signature over other data", with("signature", base64url_encode(a.sign("something else"))),
       stored, "the Face ID signature didn't verify"},
      {"app key stored", good, app,
       "this phone's Face ID was set up for dunmir-iphone-app; on the computer, allow Face ID "
       "setup "
       "again"},
      {"damaged key", good, damaged, "the stored key is damaged"},
      {"signature not base64url", with("signature", "a/b"), stored, "signature isn't base64url"},
  };
  // The other key's assertion names the same credential id: only the key
  // can tell them apart.
  cases[4].body["credential_id"] = good["credential_id"];
  cases[4].error = "the Face ID signature didn't verify";
  for (const Case& c : cases) {
    auto got = verify_assertion(kRp, "ch", c.stored, *read_assertion(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().render();
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.name;
    }
  }
  EXPECT_EQ(error_of(verify_assertion(kRp, "ch", stored,
                                      *read_assertion(with("credential_id", "bm9wZQ")))),
            "that isn't this phone's passkey");
}

TEST(AppKey, RegistrationAndApproval) {
  Authenticator a;
  ConfirmationStore store;
  const std::int64_t now = 1000;
  ConfirmationPurpose purpose{7, "approve", ""};

  std::string ch = *make_confirmation(store, 1, std::nullopt, now);
  AppKeyRegistration reg{base64url_encode(a.point), ch, a.app_signature("register", ch)};
  auto key = register_passkey(store, 1, reg, now);
  ASSERT_TRUE(key.ok()) << key.error().render();
  EXPECT_EQ(key->passkey_rp, "dunmir-iphone-app");
  EXPECT_EQ(key->passkey_id, "app-" + base64url_encode(sha256(a.point)).substr(0, 16));
  EXPECT_EQ(key->passkey_id.size(), 20u);
  EXPECT_EQ(key->passkey_count, 0u);

  struct Case {
    std::string name;
    std::string public_key;
    std::string word;
    std::string error;
  };
  std::string off = a.point;
  off[64] = static_cast<char>(off[64] ^ 1);
  std::string compressed =
      std::string(1, static_cast<char>(0x02 + (a.point[64] & 1))) + a.point.substr(1, 32);
  std::vector<Case> cases = {
      {"64 bytes", a.point.substr(1), "register",
       "the phone's Face ID key should be an uncompressed P-256 point"},
      {"compressed", compressed, "register",
       "the phone's Face ID key should be an uncompressed P-256 point"},
      {"off the curve", off, "register", "the phone's Face ID key isn't a P-256 key"},
      {"signed as an approval", a.point, "approve", "the Face ID signature didn't verify"},
  };
  for (const Case& c : cases) {
    std::string challenge = *make_confirmation(store, 1, std::nullopt, now);
    AppKeyRegistration r{base64url_encode(c.public_key), challenge,
                         a.app_signature(c.word, challenge)};
    EXPECT_EQ(error_of(register_passkey(store, 1, r, now)), c.error) << c.name;
  }

  std::string ach = *make_confirmation(store, 1, purpose, now);
  EXPECT_TRUE(confirm_with_app_key(store, 1, purpose, *key,
                                   AppKeyAssertion{ach, a.app_signature("approve", ach)}, now)
                  .ok());
  EXPECT_EQ(
      error_of(confirm_with_app_key(store, 1, purpose, *key,
                                    AppKeyAssertion{ach, a.app_signature("approve", ach)}, now)),
      "that confirmation is unknown or already used");
  db::StoredPasskey web = *key;
  web.passkey_rp = "phone.example";
  EXPECT_EQ(error_of(confirm_with_app_key(store, 1, purpose, web, AppKeyAssertion{ach, "x"}, now)),
            "this phone's Face ID was set up in Safari; approve from there, or set it up again in "
            "the app");
}

TEST(Confirmations, SpentOnceForOneDeviceAndPurposeUntilTheirSecond) {
  const std::int64_t t = 5000;
  ConfirmationPurpose approve{7, "approve", "ok"};
  const std::string kUnknown = "that confirmation is unknown or already used";
  const std::string kExpired = "that confirmation expired; try again";
  const std::string kOther = "that confirmation was for something else";
  struct Case {
    std::string name;
    std::optional<ConfirmationPurpose> issued;
    std::int64_t device;
    std::optional<ConfirmationPurpose> taken;
    std::int64_t at;
    std::string error;
  };
  std::vector<Case> cases = {
      {"setup", std::nullopt, 1, std::nullopt, t, ""},
      {"approval", approve, 1, approve, t, ""},
      {"at the expiry second", approve, 1, approve, t + 120, ""},
      {"one second later", approve, 1, approve, t + 121, kExpired},
      {"other device", approve, 2, approve, t, kOther},
      {"setup taken as an approval", std::nullopt, 1, approve, t, kOther},
      {"approval taken as a setup", approve, 1, std::nullopt, t, kOther},
      {"other petition", approve, 1, ConfirmationPurpose{8, "approve", "ok"}, t, kOther},
      {"other action", approve, 1, ConfirmationPurpose{7, "deny", "ok"}, t, kOther},
      {"other text", approve, 1, ConfirmationPurpose{7, "approve", "ok "}, t, kOther},
  };
  for (const Case& c : cases) {
    ConfirmationStore store;
    std::string ch = *make_confirmation(store, 1, c.issued, t);
    EXPECT_EQ(ch.size(), 43u);
    auto first = take_confirmation(store, ch, c.device, c.taken, c.at);
    EXPECT_EQ(error_of(first), c.error.empty() ? "<ok>" : c.error) << c.name;
    // Spent whatever the outcome.
    EXPECT_EQ(error_of(take_confirmation(store, ch, 1, c.issued, t)), kUnknown) << c.name;
  }

  ConfirmationStore store;
  std::string ch = *make_confirmation(store, 1, std::nullopt, t);
  std::string upper = ch;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of(take_confirmation(store, ch + "=", 1, std::nullopt, t)), kUnknown);
  if (upper != ch) {
    EXPECT_EQ(error_of(take_confirmation(store, upper, 1, std::nullopt, t)), kUnknown);
  }
  EXPECT_TRUE(take_confirmation(store, ch, 1, std::nullopt, t).ok());

  // Issuing sweeps every expired entry, of every device.
  (void)make_confirmation(store, 1, std::nullopt, t);
  (void)make_confirmation(store, 2, approve, t);
  EXPECT_EQ(store.size(), 2u);
  (void)make_confirmation(store, 3, std::nullopt, t + 121);
  EXPECT_EQ(store.size(), 1u);
}

}  // namespace
}  // namespace vorlen::passkey
