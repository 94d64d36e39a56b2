// The bridge on a kernel without TCP's socket diagnostics (the binary is
// built with tests/fakes/no_tcp_diag.cpp): who holds the other end of a
// loopback connection is read from the kernel's tables, off the network
// threads, and every request that waits for it is answered once it is
// known. The person's own page is answered as theirs every time, a phone
// through the tunnel and a page of another site as strangers.
#include "tests/fakes/no_tcp_diag.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/bridge.h"
#include "core/http/beast_server.h"
#include "core/platform/socket_owner.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/fakes/ws_client.h"

namespace vorlen::bridge {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

constexpr const char* kLocal = R"({"auth":"ok","local":true})";
constexpr const char* kRequired = R"({"auth":"required","passcode":false})";

// The stand-in is in place: the kernel can't tell the owner of a live
// connection of this process, and the tables can.
TEST(WithoutTcpDiag, TheKernelCantTellAndTheTablesCan) {
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  net::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  net::ip::tcp::socket accepted = acceptor.accept();
  auto ends = beast_server::ends_of(accepted);
  ASSERT_TRUE(ends);
  const std::size_t hidden = fakes::tcp_diag_lookups_hidden();
  EXPECT_FALSE(beast_server::owner_now(*ends).answered);
  EXPECT_GT(fakes::tcp_diag_lookups_hidden(), hidden);
  EXPECT_EQ(beast_server::owner_from_tables(*ends), this_user());
}

struct Visitor {
  const char* name;
  fakes::WsHeaders headers;
  std::optional<std::string> from;  // the loopback address it connects from
  const char* first_frame;
};

// Every WebSocket waits for its owner before it is answered; on such a
// kernel that comes from the tables. Eight of each, opened together before
// any is read, so that each waits with the others (as a page's reloads
// and a phone's do), and then one after another.
TEST(WithoutTcpDiag, EveryPageIsAnsweredAsWhoseItIs) {
  const auto root = testing::bridge_temp("no-tcp-diag");
  auto core = testing::make_core(root);
  BridgeOptions o;
  o.bind_host = "127.0.0.1";
  auto started = start_bridge(core, 0, UiSource::folder(root), std::nullopt, o);
  ASSERT_TRUE(started.ok()) << started.error().render();
  std::unique_ptr<Bridge> bridge = started.take();

  const Visitor visitors[] = {
      {"the person's own page", {}, std::nullopt, kLocal},
      {"the person's own page from another loopback address", {}, "127.0.0.9", kLocal},
      {"a phone through the tunnel",
       {{"Origin", "http://phone.test"}, {"Cf-Connecting-IP", "198.51.100.7"}},
       std::nullopt,
       kRequired},
      {"a page of another site", {{"Origin", "http://elsewhere.test"}}, std::nullopt, kRequired},
  };
  constexpr int kEach = 8;
  for (const Visitor& v : visitors) {
    SCOPED_TRACE(v.name);
    std::vector<std::unique_ptr<fakes::WsClient>> together;
    for (int i = 0; i < kEach; ++i) {
      together.push_back(fakes::WsClient::connect(bridge->port(), v.headers, std::nullopt, v.from));
    }
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(together[i]) << "closed during the handshake, " << i;
      EXPECT_EQ(together[i]->read(30s), v.first_frame) << i;
    }
    for (int i = 0; i < kEach; ++i) {
      auto c = fakes::WsClient::connect(bridge->port(), v.headers, std::nullopt, v.from);
      ASSERT_TRUE(c) << "closed during the handshake, " << i;
      EXPECT_EQ(c->read(30s), v.first_frame) << i;
    }
  }

  // The widget's status is read for this computer's own requests only.
  for (int i = 0; i < kEach; ++i) {
    auto r = fakes::http_request(bridge->port(), "GET", "/widget.json");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  bridge.reset();
}

}  // namespace
}  // namespace vorlen::bridge
