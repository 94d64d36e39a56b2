// The sign-in decision of a phone connection, the wrong-code pause and the
// frames.
#include "core/phone/signin.h"

#include <gtest/gtest.h>

#include "core/phone/pairing.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/fuzz/shapes.h"

namespace vorlen::phone {
namespace {

struct SignInTest : ::testing::Test {
  std::shared_ptr<CoreState> core = testing::make_core(testing::bridge_temp("signin"));
  testing::ManualClock clock;
  WrongCodeLog log{clock.fn()};
  EventReceiver events = core->subscribe_events();

  std::string issue() {
    auto db = core->lock_db();
    return make_pairing_code(*db, true).take().display;
  }
  Paired paired() {
    std::string code = issue();
    auto db = core->lock_db();
    return pair_phone(*db, code, "Phone", std::nullopt).take();
  }
  SignIn first(const std::string& text, std::optional<std::string> passcode = std::nullopt) {
    return sign_in(*core, passcode, log, text);
  }
  int wrong_codes_until_pause() {
    int n = 0;
    while (!log.pairing_paused() && n < 100) {
      log.record_wrong_code();
      ++n;
    }
    return n;
  }
};

TEST_F(SignInTest, RefusalsAndWhetherTheyCount) {
  struct Case {
    const char* what;
    std::string frame;
    std::optional<std::string> passcode;
    std::string reason;  // empty: accepted
    bool counted;
  } cases[] = {
      {"unknown token", R"({"auth":{"token":"nope"}})", std::nullopt, std::string(kNotPairedText),
       false},
      {"bad code", R"({"auth":{"pair":"ABCD-EFGH","name":"x"}})", std::nullopt,
       std::string(kBadCodeText), true},
      {"passcode without one set", R"({"auth":{"passcode":"1234"}})", std::nullopt,
       std::string(kNotSignedInText), true},
      {"wrong passcode", R"({"auth":{"passcode":"12345"}})", std::string("1234"),
       std::string(kNotSignedInText), true},
      {"right passcode", R"({"auth":{"passcode":"1234"}})", std::string("1234"), "", false},
      {"auth as text is a passcode", R"({"auth":"1234"})", std::string("1234"), "", false},
      {"a request instead of a sign-in", R"({"id":1,"req":{"op":"snapshot"}})", std::nullopt,
       std::string(kNotSignedInText), true},
      {"token that is not text", R"({"auth":{"token":5}})", std::nullopt,
       std::string(kNotSignedInText), true},
      {"not json", "hello", std::nullopt, std::string(kNotSignedInText), true},
  };
  for (const Case& c : cases) {
    WrongCodeLog fresh(clock.fn());
    SignIn s = sign_in(*core, c.passcode, fresh, c.frame);
    EXPECT_EQ(s.accepted, c.reason.empty()) << c.what;
    EXPECT_EQ(s.reason, c.reason) << c.what;
    EXPECT_FALSE(s.device) << c.what;
    // 19 more failures pause pairing exactly when this one was counted.
    int more = 0;
    while (!fresh.pairing_paused() && more < 100) {
      fresh.record_wrong_code();
      ++more;
    }
    EXPECT_EQ(more, c.counted ? 19 : 20) << c.what;
  }
}

// A first frame of any shape, however deep or wide, is one refusal.
TEST_F(SignInTest, DeepAndWideFirstFramesAreRefusedAsNotSignedIn) {
  for (const std::string& shape : fuzz::deep_and_wide()) {
    for (const std::string& frame :
         {shape, R"({"auth":)" + shape + "}", R"({"auth":{"passcode":)" + shape + "}}",
          R"({"auth":{"token":[)" + shape + "]}}"}) {
      WrongCodeLog fresh(clock.fn());
      SignIn s = sign_in(*core, std::string("1234"), fresh, frame);
      EXPECT_FALSE(s.accepted);
      EXPECT_EQ(s.reason, kNotSignedInText) << frame.substr(0, 40);
    }
  }
}

TEST_F(SignInTest, PairingAcceptsWithTokenAndAnnouncesDevices) {
  std::string code = issue();
  SignIn s = first(R"({"auth":{"pair":")" + code + R"("}})");
  ASSERT_TRUE(s.accepted) << s.reason;
  ASSERT_TRUE(s.device);
  EXPECT_EQ(s.device->name, "A phone");
  ASSERT_TRUE(s.token);
  auto e = events.try_recv();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value().type(), "devices");

  // The token signs in later (white space around it too), without a token.
  SignIn again = first(R"({"auth":{"token":"  )" + *s.token + R"( "}})");
  ASSERT_TRUE(again.accepted);
  EXPECT_EQ(again.device->id, s.device->id);
  EXPECT_FALSE(again.token);
  // The same code a second time is refused.
  EXPECT_EQ(first(R"({"auth":{"pair":")" + code + R"("}})").reason, kBadCodeText);
}

TEST_F(SignInTest, RevokedTokenIsNotPairedAnyMore) {
  Paired p = paired();
  {
    auto db = core->lock_db();
    ASSERT_TRUE(db::revoke_device(*db, p.device.id).ok());
  }
  EXPECT_EQ(first(R"({"auth":{"token":")" + p.token + R"("}})").reason, kNotPairedText);
}

TEST_F(SignInTest, TwentyWrongCodesPausePairingButNotTokens) {
  Paired p = paired();
  for (int i = 0; i < 20; ++i) first(R"({"auth":{"pair":"WRONG-CODE"}})");
  std::string code = issue();
  SignIn paused = first(R"({"auth":{"pair":")" + code + R"("}})");
  EXPECT_EQ(paused.reason, kPausedText);
  EXPECT_EQ(first(R"({"auth":{"passcode":"x"}})", std::string("x")).reason, kPausedText);
  EXPECT_TRUE(first(R"({"auth":{"token":")" + p.token + R"("}})").accepted);

  clock.advance(std::chrono::seconds(600));  // the oldest is exactly 600 s old: still counts
  EXPECT_EQ(first(R"({"auth":{"pair":")" + code + R"("}})").reason, kPausedText);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(first(R"({"auth":{"pair":")" + code + R"("}})").accepted);
}

// Wrong codes count for where they come from: one stranger's guesses pause
// pairing for that stranger, never for a phone elsewhere; guesses from many
// places together still pause everyone, so the guessing stays bounded.
TEST_F(SignInTest, WrongCodesFromOneSourcePauseOnlyThatSource) {
  auto from = [&](const std::string& text, std::string_view source) {
    return sign_in(*core, std::nullopt, log, text, source);
  };
  for (int i = 0; i < 20; ++i) from(R"({"auth":{"pair":"WRONG-CODE"}})", "stranger");
  std::string code = issue();
  EXPECT_EQ(from(R"({"auth":{"pair":")" + code + R"("}})", "stranger").reason, kPausedText);
  EXPECT_EQ(from(R"({"auth":"x"})", "stranger").reason, kPausedText);
  EXPECT_TRUE(from(R"({"auth":{"pair":")" + code + R"("}})", "phone").accepted);

  // Guesses from many places together pause everyone at 200 in all.
  const std::string wrong = R"({"auth":{"pair":"WRONG-CODE"}})";
  for (int s = 0; s < 8; ++s) {
    for (int i = 0; i < 20; ++i) from(wrong, "other " + std::to_string(s));
  }
  EXPECT_EQ(from(wrong, "phone").reason, kBadCodeText);  // 181
  for (int i = 0; i < 19; ++i) from(wrong, "other 8");   // 200
  std::string next = issue();
  EXPECT_EQ(from(R"({"auth":{"pair":")" + next + R"("}})", "phone").reason, kPausedText);
  clock.advance(std::chrono::seconds(601));
  EXPECT_TRUE(from(R"({"auth":{"pair":")" + next + R"("}})", "phone").accepted);
}

TEST(SameSecret, ComparesLengthAndBytes) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_TRUE(same_secret("", ""));
}

TEST(Frames, CompactWithTheirKeysInOrder) {
  EXPECT_EQ(required_frame(false), R"({"auth":"required","passcode":false})");
  EXPECT_EQ(local_accepted_frame(), R"({"auth":"ok","local":true})");
  EXPECT_EQ(accepted_frame(SignIn{.accepted = true}),
            R"({"auth":"ok","local":false,"device":null,"token":null})");
  EXPECT_EQ(denied_frame("not signed in"), R"({"auth":"denied","reason":"not signed in"})");
  EXPECT_EQ(ping_frame(3), R"({"ping":3})");
  EXPECT_EQ(answer_ok_frame(nullptr, Json::object()), R"({"id":null,"ok":{}})");
  EXPECT_EQ(answer_err_frame("a\"b", "bad \"x\""), R"({"id":"a\"b","err":"bad \"x\""})");
}

}  // namespace
}  // namespace vorlen::phone
