// Face ID setup and step-up through the phone frames, as a paired phone
// that is not local sends them: the policy's refusals, the app key and a
// WebAuthn passkey registered in the setup window, guarded approvals with
// and without a fresh proof, and a phone that is revoked or unpairs itself.
#include "core/passkey/face_id.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/base64.h"
#include "core/bridge/phone_ops.h"
#include "core/db/petitions.h"
#include "core/db/vorlens.h"
#include "core/passkey/install.h"
#include "core/phone/pairing.h"
#include "core/rpc/dispatch.h"
#include "core/settings/settings.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/passkey/authenticator.h"

namespace vorlen::passkey {
namespace {

using testing::Authenticator;

class FaceIdTest : public ::testing::Test {
 protected:
  std::filesystem::path root = vorlen::testing::bridge_temp("faceid");
  std::shared_ptr<CoreState> core = vorlen::testing::make_core(root);
  std::shared_ptr<ConfirmationStore> store = install_phone_hooks();
  db::Device device;
  std::int64_t vorlen = 0;
  std::mutex m;
  std::vector<std::tuple<std::int64_t, std::string, std::string>> answers;

  void SetUp() override {
    rpc::ControlServices services;
    services.answer = [this](const std::shared_ptr<CoreState>&, std::int64_t id,
                             const std::string& action, const std::string& text) -> Status {
      std::lock_guard<std::mutex> l(m);
      answers.emplace_back(id, action, text);
      return ok_status();
    };
    rpc::set_control_services(std::move(services));
    device = pair("Pixel");
  }
  void TearDown() override {
    rpc::set_control_services({});
    bridge::set_phone_hooks({});
  }

  db::Device pair(const std::string& name) {
    auto db = core->lock_db();
    auto code = phone::make_pairing_code(*db, true);
    auto paired = phone::pair_phone(*db, code->display, name, std::nullopt);
    EXPECT_TRUE(paired.ok());
    return paired->device;
  }
  void set_phone_address(const std::string& url) {
    Settings s = current_settings(*core);
    s.phone.public_url = url;
    ASSERT_TRUE(store_settings(*core, std::move(s)).ok());
  }
  std::int64_t petition(const std::string& kind) {
    auto db = core->lock_db();
    if (!vorlen) vorlen = *db::insert_vorlen(*db, "Brook", 0, 0);
    auto p = db::insert_petition(*db, vorlen, std::nullopt, kind, "may I?", OrderedJson::object());
    EXPECT_TRUE(p.ok());
    return p->id;
  }

  // One frame from this phone (or another context); the answer frame.
  Json call(Json req, std::optional<db::Device> from, bool local = false) {
    std::string out;
    bridge::PhoneOpContext ctx;
    ctx.frame = Json{{"id", 1}, {"req", std::move(req)}};
    ctx.core = core;
    ctx.local = local;
    ctx.device = std::move(from);
    ctx.send = [&out](bridge::Frame f) {
      out = f.text();
      return true;
    };
    bridge::handle_phone_op(std::move(ctx));
    return Json::parse(out);
  }
  Json call(Json req) { return call(std::move(req), device); }
  static std::string err(const Json& frame) {
    return frame.contains("err") ? frame["err"].get<std::string>() : "<ok " + frame.dump() + ">";
  }

  std::size_t answered() {
    std::lock_guard<std::mutex> l(m);
    return answers.size();
  }
};

TEST_F(FaceIdTest, ThePolicyRefusesAndAllows) {
  EXPECT_EQ(err(call({{"op", "set_key"}, {"provider", "anthropic"}, {"key", "sk"}})),
            "keys and account sign-ins are set up only from the computer Dunmir runs on");
  EXPECT_EQ(err(call({{"op", "answer"}, {"petition_id", 1}, {"action", "always"}, {"text", ""}})),
            "\"always allow\" is set only from the computer Dunmir runs on");
  Json devices = call({{"op", "devices"}});
  ASSERT_TRUE(devices.contains("ok")) << devices;
  ASSERT_EQ(devices["ok"].size(), 1u);
  EXPECT_EQ(devices["ok"][0]["name"], "Pixel");
  EXPECT_EQ(devices["ok"][0]["passkey_setup"], true);
  // This computer's own browser is not asked.
  EXPECT_EQ(err(call({{"op", "raise_today"}, {"amount", 1.5}}, std::nullopt, true)),
            "not available yet");
}

TEST_F(FaceIdTest, AppKeyRegistersAndApprovesOneAnswerOnce) {
  Authenticator phone;
  std::int64_t budget = petition("budget");
  Json approve = {{"op", "answer"}, {"petition_id", budget}, {"action", "approve"}, {"text", "a"}};

  // Before any key: the approval needs one.
  EXPECT_EQ(err(call(approve)), kSetUpFirstText);

  Json opts = call({{"op", "passkey_options"}, {"app", true}});
  ASSERT_TRUE(opts.contains("ok")) << opts;
  EXPECT_EQ(opts["ok"]["app"], true);
  EXPECT_EQ(opts["ok"]["timeout_ms"], 120000);
  std::string ch = opts["ok"]["challenge"];
  Json reg = call({{"op", "passkey_register"},
                   {"app_key",
                    {{"public_key", base64url_encode(phone.point)},
                     {"challenge", ch},
                     {"signature", phone.app_signature("register", ch)}}}});
  ASSERT_TRUE(reg.contains("ok")) << reg;
  EXPECT_EQ(reg["ok"]["device"]["passkey"], true);
  EXPECT_EQ(reg["ok"]["device"]["passkey_setup"], false);
  EXPECT_EQ(err(call({{"op", "passkey_options"}, {"app", true}})),
            "this phone already has Face ID set up");

  EXPECT_EQ(err(call(approve)), "confirm this with Face ID");

  auto options_for = [&](const std::string& text) {
    Json o = call({{"op", "step_up_options"},
                   {"petition_id", budget},
                   {"action", "approve"},
                   {"text", text}});
    EXPECT_TRUE(o.contains("ok")) << o;
    return o["ok"]["challenge"].get<std::string>();
  };
  auto proof = [&](const std::string& challenge) {
    return Json{{"challenge", challenge}, {"signature", phone.app_signature("approve", challenge)}};
  };
  Json with = approve;
  with["step_up"] = proof(options_for("b"));
  EXPECT_EQ(err(call(with)), "that confirmation was for something else");
  EXPECT_EQ(answered(), 0u);

  with["step_up"] = proof(options_for("a"));
  Json passed = call(with);
  EXPECT_EQ(passed, Json::parse(R"({"id":1,"ok":{}})"));
  ASSERT_EQ(answered(), 1u);
  EXPECT_EQ(answers[0], std::make_tuple(budget, std::string("approve"), std::string("a")));

  EXPECT_EQ(err(call(with)), "that confirmation is unknown or already used");
  with["step_up"] = Json{{"nonsense", 1}};
  EXPECT_EQ(err(call(with)), "that isn't a Face ID confirmation");
  EXPECT_EQ(answered(), 1u);

  // Answers that need no proof pass straight on.
  Json deny = approve;
  deny["action"] = "deny";
  EXPECT_TRUE(call(deny).contains("ok"));
  EXPECT_EQ(err(call({{"op", "step_up_options"}, {"petition_id", budget}, {"action", "deny"}})),
            "this answer doesn't need Face ID");
  EXPECT_EQ(err(call({{"op", "step_up_options"}, {"petition_id", "1"}, {"action", "approve"}})),
            "which petition, and what answer?");
  EXPECT_EQ(err(call({{"op", "step_up_options"}, {"petition_id", 999}, {"action", "approve"}})),
            "no such petition");
}

TEST_F(FaceIdTest, WebAuthnPasskeyFollowsItsCounter) {
  Authenticator phone;
  EXPECT_EQ(err(call({{"op", "passkey_options"}, {"app", "true"}})),
            "set the phone address on the computer first");
  set_phone_address("https://Phone.Example:8443/");
  Json opts = call({{"op", "passkey_options"}});
  ASSERT_TRUE(opts.contains("ok")) << opts;
  EXPECT_EQ(opts["ok"]["rp_id"], "phone.example");
  EXPECT_EQ(opts["ok"]["user_name"], "Pixel");
  EXPECT_EQ(opts["ok"]["user_id"], base64url_encode("vorlen-device-" + std::to_string(device.id)));
  const std::string origin = "https://phone.example:8443";
  phone.counter = 1;
  Json reg =
      call({{"op", "passkey_register"},
            {"credential", phone.registration("phone.example", origin, opts["ok"]["challenge"])}});
  ASSERT_TRUE(reg.contains("ok")) << reg;

  std::int64_t sandbox = petition("sandbox");
  auto approve_with = [&](std::uint32_t counter) {
    Json o = call({{"op", "step_up_options"}, {"petition_id", sandbox}, {"action", "approve"}});
    EXPECT_EQ(o["ok"]["credential_id"], base64url_encode(phone.credential_id)) << o;
    Json a = {{"op", "answer"},
              {"petition_id", sandbox},
              {"action", "approve"},
              {"text", ""},
              {"step_up", phone.assertion("phone.example", origin, o["ok"]["challenge"], counter)}};
    return call(a);
  };
  auto stored_count = [&] {
    auto db = core->lock_db();
    return (*db::device_passkey(*db, device.id))->passkey_count;
  };
  EXPECT_TRUE(approve_with(7).contains("ok"));
  EXPECT_EQ(stored_count(), 7u);
  EXPECT_EQ(err(approve_with(7)), "this passkey's counter went backwards; it may have been cloned");
  EXPECT_EQ(stored_count(), 7u);

  // Another host for the phone address: the passkey no longer fits.
  set_phone_address("https://elsewhere.example");
  Json o = call({{"op", "step_up_options"}, {"petition_id", sandbox}, {"action", "approve"}});
  Json a = {{"op", "answer"},
            {"petition_id", sandbox},
            {"action", "approve"},
            {"text", ""},
            {"step_up", phone.assertion("elsewhere.example", "https://elsewhere.example",
                                        o["ok"]["challenge"], 9)}};
  EXPECT_EQ(
      err(call(a)),
      "this phone's Face ID was set up for phone.example; on the computer, allow Face ID setup "
      "again");
}

TEST_F(FaceIdTest, ConditionalCounterUpdateLetsOneOfTwoRacersStore) {
  db::StoredPasskey key{"cred", base64url_encode(Authenticator{}.point), "phone.example", 5};
  auto db = core->lock_db();
  ASSERT_TRUE(*db::save_device_passkey(*db, device.id, key));
  EXPECT_TRUE(*db::advance_passkey_count(*db, device.id, "cred", 5, 6));
  // The second approval checked the same stored counter: it must not store.
  EXPECT_FALSE(*db::advance_passkey_count(*db, device.id, "cred", 5, 6));
  EXPECT_FALSE(*db::advance_passkey_count(*db, device.id, "other", 6, 7));
  EXPECT_TRUE(*db::advance_passkey_count(*db, device.id, "cred", 6, 6));
}

TEST_F(FaceIdTest, SetupWindowThatClosesBeforeRegisteringStoresNothing) {
  Authenticator phone;
  std::int64_t now = now_seconds();
  auto opts = passkey_options(*store, *core, device, Json{{"app", true}}, now);
  ASSERT_TRUE(opts.ok()) << opts.error().render();
  std::string ch = (*opts)["challenge"];
  Json req = {{"app_key",
               {{"public_key", base64url_encode(phone.point)},
                {"challenge", ch},
                {"signature", phone.app_signature("register", ch)}}}};
  auto late = passkey_register(*store, *core, device, req, now + 100 + db::kPasskeySetupSeconds);
  EXPECT_EQ(late.ok() ? "" : late.error().render(), "that confirmation expired; try again");
  // Within the challenge's life but past the window.
  db::Device later = pair("Later");
  std::int64_t t = now_seconds();
  auto o2 = passkey_options(*store, *core, later, Json{{"app", true}}, t);
  ASSERT_TRUE(o2.ok());
  std::string ch2 = (*o2)["challenge"];
  Json req2 = {{"app_key",
                {{"public_key", base64url_encode(phone.point)},
                 {"challenge", ch2},
                 {"signature", phone.app_signature("register", ch2)}}}};
  {
    auto db = core->lock_db();
    ASSERT_TRUE(
        db->execute("UPDATE devices SET passkey_setup_until=? WHERE id=?", {t - 1, later.id}).ok());
  }
  auto closed = passkey_register(*store, *core, later, req2, t);
  EXPECT_EQ(closed.ok() ? "" : closed.error().render(), kSetupClosedText);
  auto db = core->lock_db();
  EXPECT_FALSE(*db::device_passkey(*db, later.id));
}

TEST_F(FaceIdTest, RevokedPhonesRunNothingAndUnpairingIsRepeatable) {
  db::Device other = pair("Other");
  std::int64_t budget = petition("budget");
  EXPECT_EQ(
      err(call({{"op", "answer"}, {"petition_id", budget}, {"action", "approve"}, {"text", ""}},
               std::nullopt)),
      "this can be approved from the computer, or from a paired phone with Face ID (" +
          std::string(kNoDeviceText) + ")");
  EXPECT_EQ(err(call({{"op", "passkey_options"}}, std::nullopt, true)), kNoDeviceText);

  {
    auto db = core->lock_db();
    ASSERT_TRUE(db::revoke_device(*db, other.id).ok());
  }
  EXPECT_EQ(err(call({{"op", "devices"}}, other)), "this phone isn't paired any more");
  EXPECT_EQ(err(call({{"op", "push_key"}}, other)), "this phone isn't paired any more");
  EXPECT_EQ(call({{"op", "whoami"}}, other)["ok"]["device"], nullptr);

  auto events = core->subscribe_events();
  EXPECT_EQ(call({{"op", "unpair_self"}}), Json::parse(R"({"id":1,"ok":{}})"));
  EXPECT_EQ(events.try_recv().value().type(), "devices");
  EXPECT_EQ(call({{"op", "unpair_self"}}), Json::parse(R"({"id":1,"ok":{}})"));
  EXPECT_EQ(err(call({{"op", "devices"}})), "this phone isn't paired any more");
  auto db = core->lock_db();
  EXPECT_FALSE(*phone::device_for_token(*db, "anything"));
  EXPECT_FALSE(*db::device_by_id(*db, device.id));
}

}  // namespace
}  // namespace vorlen::passkey
