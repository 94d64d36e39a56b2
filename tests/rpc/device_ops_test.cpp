// The dispatcher's phone arms on the devices table: listing, pairing codes
// and links, revoking, and reopening the Face ID setup window.
#include <gtest/gtest.h>

#include "core/phone/pairing.h"
#include "core/rpc/dispatch.h"
#include "core/settings/settings.h"
#include "tests/bridge/bridge_fixture.h"

namespace vorlen::rpc {
namespace {

class DeviceOpsTest : public ::testing::Test {
 protected:
  std::filesystem::path root = vorlen::testing::bridge_temp("devops");
  std::shared_ptr<CoreState> core = vorlen::testing::make_core(root);
  EventReceiver events = core->subscribe_events();

  Json op(Json req) {
    auto r = dispatch_rpc(core, read_rpc(std::move(req)).value());
    EXPECT_TRUE(r.ok()) << r.error().render();
    return r.ok() ? *r : Json();
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = events.try_recv()) out.push_back(e.value().type());
    return out;
  }
  void set_address(const std::string& url) {
    Settings s = current_settings(*core);
    s.phone.public_url = url;
    ASSERT_TRUE(store_settings(*core, std::move(s)).ok());
    drain();
  }
};

TEST_F(DeviceOpsTest, PairingCodesAndLinks) {
  struct Case {
    std::string address;
    bool link;
  };
  for (const Case& c :
       std::vector<Case>{{"", false}, {"  ", false}, {"https://mac.example/", true}}) {
    set_address(c.address);
    std::int64_t before = now_seconds();
    Json r = op({{"op", "pair_start"}});
    std::string code = r["code"];
    ASSERT_EQ(code.size(), 9u) << r;
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(r["minutes"], 10);
    EXPECT_GE(r["expires_at"].get<std::int64_t>(), before + 600);
    if (c.link) {
      EXPECT_EQ(r["url"], "https://dunmir.invalid/p#u=https://mac.example&pair=" +
                              code.substr(0, 4) + code.substr(5));
    } else {
      EXPECT_TRUE(r["url"].is_null()) << r;
    }
    // The code pairs a phone with the Face ID setup window open.
    auto db = core->lock_db();
    auto paired = phone::pair_phone(*db, code, "P", std::nullopt);
    ASSERT_TRUE(paired.ok());
    EXPECT_TRUE(paired->device.passkey_setup);
  }
}

TEST_F(DeviceOpsTest, ListRevokeAndReopen) {
  std::int64_t a, b;
  {
    auto db = core->lock_db();
    a = phone::pair_phone(*db, phone::make_pairing_code(*db, false)->display, "A", std::nullopt)
            ->device.id;
    b = phone::pair_phone(*db, phone::make_pairing_code(*db, false)->display, "B", std::nullopt)
            ->device.id;
  }
  drain();
  Json list = op({{"op", "devices"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], a);
  EXPECT_EQ(list[1]["name"], "B");
  EXPECT_FALSE(list[0].contains("token_hash"));
  EXPECT_EQ(list[0]["passkey_setup"], false);

  EXPECT_EQ(op({{"op", "passkey_reset"}, {"device_id", a}}), Json::object());
  EXPECT_EQ(drain(), std::vector<std::string>{"devices"});
  EXPECT_EQ(op({{"op", "devices"}})[0]["passkey_setup"], true);

  EXPECT_EQ(op({{"op", "revoke_device"}, {"device_id", b}}), Json::object());
  EXPECT_EQ(drain(), std::vector<std::string>{"devices"});
  EXPECT_EQ(op({{"op", "devices"}}).size(), 1u);
  // An id that names no device changes nothing and still answers {}.
  EXPECT_EQ(op({{"op", "revoke_device"}, {"device_id", 999}}), Json::object());
  EXPECT_EQ(op({{"op", "passkey_reset"}, {"device_id", b}}), Json::object());
  EXPECT_EQ(op({{"op", "devices"}}).size(), 1u);
}

}  // namespace
}  // namespace vorlen::rpc
