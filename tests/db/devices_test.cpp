// Paired phones and single-use pairing codes, with time moved by the tests
// through the `now` the operations take.
#include "core/db/devices.h"

#include <gtest/gtest.h>

#include "core/db/open.h"

using namespace vorlen;
using namespace vorlen::db;

namespace {

constexpr std::int64_t kNow = 1'750'000'000;

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_memory_database();
    ASSERT_TRUE(c.ok()) << c.error().render();
    c_ = std::move(c).value();
  }

  Device pair(std::string_view name, std::string_view hash, bool window) {
    auto d = insert_device(c_, name, hash, window, kNow);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().render());
    return d.value_or(Device{});
  }

  std::vector<std::int64_t> live_ids() {
    std::vector<std::int64_t> ids;
    auto list = list_devices(c_, kNow);
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& d : *list) ids.push_back(d.id);
    }
    return ids;
  }

  Connection c_ = std::move(Connection::open_memory()).value();
};

// ---- Pairing codes ------------------------------------------------------------

TEST_F(DevicesTest, ACodeIsRedeemedOnceWhileItLasts) {
  struct Case {
    const char* name;
    std::int64_t expires_at;
    bool face_id;
    std::int64_t redeem_at;
    std::optional<bool> first, second;
  } cases[] = {
      {"fresh code with face id", kNow + 600, true, kNow, true, std::nullopt},
      {"fresh code without face id", kNow + 600, false, kNow, false, std::nullopt},
      {"redeemed in its expiry second", kNow, true, kNow, true, std::nullopt},
      {"expired a second ago", kNow - 1, true, kNow, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string hash = "code-" + std::to_string(n++);
    // Issued while still valid, so the clean-up does not remove it.
    ASSERT_TRUE(insert_pair_code(c_, hash, k.expires_at, k.face_id, k.expires_at).ok());
    EXPECT_EQ(use_pair_code(c_, hash, k.redeem_at).value(), k.first) << k.name;
    EXPECT_EQ(use_pair_code(c_, hash, k.redeem_at).value(), k.second) << k.name;
  }
  EXPECT_EQ(use_pair_code(c_, "never issued", kNow).value(), std::nullopt);
}

TEST_F(DevicesTest, IssuingACodeRemovesExpiredCodesUsedOrNot) {
  ASSERT_TRUE(insert_pair_code(c_, "old-unused", kNow - 10, true, kNow - 700).ok());
  ASSERT_TRUE(insert_pair_code(c_, "old-used", kNow - 10, true, kNow - 700).ok());
  ASSERT_TRUE(insert_pair_code(c_, "live-used", kNow + 300, true, kNow - 300).ok());
  ASSERT_TRUE(use_pair_code(c_, "old-used", kNow - 20).value().has_value());
  ASSERT_TRUE(use_pair_code(c_, "live-used", kNow - 20).value().has_value());

  ASSERT_TRUE(insert_pair_code(c_, "new", kNow + 600, false, kNow).ok());
  auto rows = c_.query_all("SELECT code_hash FROM pair_codes ORDER BY code_hash");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> left;
  for (const auto& r : *rows) left.push_back(r.get<std::string>(0).value());
  EXPECT_EQ(left, (std::vector<std::string>{"live-used", "new"}));
  // A used code stays used after the clean-up.
  EXPECT_EQ(use_pair_code(c_, "live-used", kNow).value(), std::nullopt);
}

// ---- Devices ------------------------------------------------------------------

TEST_F(DevicesTest, ANewDeviceReadsBackAsStoredWithItsSetupWindow) {
  Device with = pair("Pixel", "hash-1", true);
  Device without = pair("iPad", "hash-2", false);
  EXPECT_TRUE(with.passkey_setup);
  EXPECT_FALSE(without.passkey_setup);
  EXPECT_FALSE(with.push);
  EXPECT_FALSE(with.passkey);
  EXPECT_EQ(with.last_seen.has_value(), true);
  EXPECT_EQ(with.name, "Pixel");

  OrderedJson j = with.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at", "last_seen", "push",
                                            "passkey", "passkey_setup"}));

  // The window: open through its last second, closed a second later.
  EXPECT_TRUE(device_by_id(c_, with.id, kNow + 900).value()->passkey_setup);
  EXPECT_FALSE(device_by_id(c_, with.id, kNow + 901).value()->passkey_setup);
  StoredPasskey pk{"cred", "key", "rp.example", 3};
  EXPECT_FALSE(save_device_passkey(c_, with.id, pk, kNow + 901).value());

  auto dup = insert_device(c_, "Other", "hash-1", false, kNow);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(sqlite_code(dup.error())->primary, kSqliteConstraint);
}

TEST_F(DevicesTest, SigningInByTokenReturnsThePreviousVisit) {
  Device d = pair("Pixel", "tok", false);
  ASSERT_TRUE(
      c_.execute("UPDATE devices SET last_seen='2025-01-01T10:00:00+00:00' WHERE id=?", {d.id})
          .ok());
  auto first = device_by_token(c_, "tok", kNow);
  ASSERT_TRUE(first.ok() && first.value().has_value());
  EXPECT_EQ(first.value()->last_seen, std::optional<std::string>("2025-01-01T10:00:00+00:00"));
  auto second = device_by_token(c_, "tok", kNow);
  ASSERT_TRUE(second.ok() && second.value().has_value());
  EXPECT_NE(second.value()->last_seen, first.value()->last_seen);
  EXPECT_FALSE(device_by_token(c_, "other", kNow).value().has_value());
}

TEST_F(DevicesTest, PasskeyRegistersOnceInItsWindowAndAgainAfterAReset) {
  Device d = pair("Pixel", "tok", true);
  StoredPasskey first{"cred-1", "key-1", "rp.example", 0};
  EXPECT_TRUE(save_device_passkey(c_, d.id, first, kNow + 10).value());
  Device after = device_by_id(c_, d.id, kNow + 10).value().value();
  EXPECT_TRUE(after.passkey);
  EXPECT_FALSE(after.passkey_setup);
  EXPECT_FALSE(save_device_passkey(c_, d.id, first, kNow + 11).value());

  ASSERT_TRUE(set_passkey_count(c_, d.id, 4'000'000'000u).ok());
  EXPECT_EQ(device_passkey(c_, d.id).value()->passkey_count, 4'000'000'000u);

  ASSERT_TRUE(reopen_passkey_setup(c_, d.id, kNow + 5000).ok());
  EXPECT_FALSE(device_passkey(c_, d.id).value().has_value());
  EXPECT_TRUE(device_by_id(c_, d.id, kNow + 5900).value()->passkey_setup);
  StoredPasskey second{"cred-2", "key-2", "rp2.example", 7};
  EXPECT_TRUE(save_device_passkey(c_, d.id, second, kNow + 5900).value());
  auto stored = device_passkey(c_, d.id).value().value();
  EXPECT_EQ(stored.passkey_id, "cred-2");
  EXPECT_EQ(stored.passkey_key, "key-2");
  EXPECT_EQ(stored.passkey_rp, "rp2.example");
  EXPECT_EQ(stored.passkey_count, 7u);
}

TEST_F(DevicesTest, RevokedDevicesVanishFromEveryRead) {
  Device keep = pair("Keep", "t1", true);
  Device gone = pair("Gone", "t2", true);
  PushKeys keys{"https://push.example/1", "p256", "auth"};
  ASSERT_TRUE(set_device_push(c_, keep.id, keys).ok());
  ASSERT_TRUE(set_device_push(c_, gone.id, keys).ok());
  ASSERT_TRUE(save_device_passkey(c_, gone.id, {"c", "k", "rp", 1}, kNow).value());

  ASSERT_TRUE(revoke_device(c_, gone.id).ok());
  ASSERT_TRUE(revoke_device(c_, gone.id).ok());  // again: no error
  ASSERT_TRUE(revoke_device(c_, 999).ok());

  EXPECT_EQ(live_ids(), (std::vector<std::int64_t>{keep.id}));
  EXPECT_FALSE(device_by_id(c_, gone.id, kNow).value().has_value());
  EXPECT_FALSE(device_by_token(c_, "t2", kNow).value().has_value());
  EXPECT_FALSE(device_passkey(c_, gone.id).value().has_value());
  auto subs = push_subscriptions(c_).value();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].id, keep.id);
  EXPECT_EQ(subs[0].push_endpoint, "https://push.example/1");

  // Resets and registrations leave a revoked row alone; a push write lands
  // but is never handed out.
  ASSERT_TRUE(reopen_passkey_setup(c_, gone.id, kNow).ok());
  EXPECT_FALSE(save_device_passkey(c_, gone.id, {"c", "k", "rp", 1}, kNow).value());
  auto row = c_.query_one("SELECT passkey_setup_until, name FROM devices WHERE id=?", {gone.id});
  EXPECT_TRUE(row->is_null(0));
  EXPECT_EQ(row->get<std::string>(1).value(), "Gone");
  ASSERT_TRUE(set_device_push(c_, gone.id, keys).ok());
  EXPECT_EQ(push_subscriptions(c_).value().size(), 1u);

  // Clearing a subscription clears all three columns.
  ASSERT_TRUE(set_device_push(c_, keep.id, std::nullopt).ok());
  EXPECT_FALSE(device_by_id(c_, keep.id, kNow).value()->push);
  auto cleared = c_.query_one(
      "SELECT push_endpoint IS NULL AND push_p256dh IS NULL AND push_auth IS NULL FROM devices "
      "WHERE id=?",
      {keep.id});
  EXPECT_TRUE(cleared->get<bool>(0).value());
}

// One damaged row must not cost every other phone its notifications or its
// place in the devices list.
TEST_F(DevicesTest, AnUnreadableRowIsSkippedInListsButFailsItsOwnRead) {
  Device a = pair("A", "t1", false);
  Device bad = pair("Bad", "t2", false);
  Device c = pair("C", "t3", false);
  PushKeys keys{"https://push.example/x", "p256", "auth"};
  for (auto id : {a.id, bad.id, c.id}) ASSERT_TRUE(set_device_push(c_, id, keys).ok());
  ASSERT_TRUE(c_.execute("UPDATE devices SET push_auth=NULL, passkey_setup_until='soon' "
                         "WHERE id=?",
                         {bad.id})
                  .ok());

  ::testing::internal::CaptureStderr();
  auto subs = push_subscriptions(c_);
  auto list = list_devices(c_, kNow);
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(subs.ok());
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].id, a.id);
  EXPECT_EQ((*subs)[1].id, c.id);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, c.id);
  EXPECT_NE(err.find("push_subscriptions: skipped device " + std::to_string(bad.id)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("list_devices: skipped device " + std::to_string(bad.id)), std::string::npos)
      << err;

  EXPECT_FALSE(device_by_id(c_, bad.id, kNow).ok());
  ASSERT_TRUE(c_.execute("UPDATE devices SET passkey_id='c', passkey_key='k', passkey_rp='r', "
                         "passkey_count=-1 WHERE id=?",
                         {a.id})
                  .ok());
  EXPECT_FALSE(device_passkey(c_, a.id).ok());
}

}  // namespace
