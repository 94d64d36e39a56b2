// The bridge over real sockets: running.json, the routes, WebSocket sign-in
// with its frames and delays, the keep-alive, events, and the bounded queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "core/assets/assets.h"
#include "core/bridge/bridge.h"
#include "core/bridge/connection_tasks.h"
#include "core/db/devices.h"
#include "core/phone/pairing.h"
#include "core/rpc/events.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/ws_client.h"

namespace vorlen::bridge {
namespace {

using namespace std::chrono_literals;
using fakes::WsClient;

constexpr auto kDelay = 200ms;  // the refusal delay the tests use

UiSource test_ui() {
  return UiSource::embedded([](std::string_view name) -> std::optional<UiFile> {
    auto a = assets::embedded_ui_asset(name);
    if (!a) return std::nullopt;
    return UiFile{std::move(a->bytes), std::move(a->mime), std::move(a->gzip)};
  });
}

struct BridgeTest : ::testing::Test {
  std::filesystem::path root = testing::bridge_temp("server");
  std::shared_ptr<CoreState> core = testing::make_core(root);
  testing::ManualClock clock;
  std::unique_ptr<Bridge> bridge;

  void start(BridgeOptions o = {}, std::optional<std::string> passcode = std::nullopt) {
    o.bind_host = "127.0.0.1";
    o.refusal_delay = kDelay;
    o.clock = clock.fn();
    auto b = start_bridge(core, 0, test_ui(), std::move(passcode), std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().render();
    bridge = b.take();
  }
  void SetUp() override { start(); }

  // A connection that is not local: from loopback, but through a "relay".
  std::unique_ptr<WsClient> remote() {
    auto c = WsClient::connect(bridge->port(), {{"X-Forwarded-For", "203.0.113.9"}});
    EXPECT_TRUE(c);
    return c;
  }
  std::unique_ptr<WsClient> local() {
    auto c = WsClient::connect(bridge->port());
    EXPECT_TRUE(c);
    return c;
  }
  std::string issue() {
    auto db = core->lock_db();
    return phone::make_pairing_code(*db, true).take().display;
  }
  static Json frame(const std::optional<std::string>& text) {
    EXPECT_TRUE(text);
    return text ? Json::parse(*text) : Json();
  }
};

TEST_F(BridgeTest, WritesRunningJsonWithPidAndPort) {
  std::ifstream in(root / "running.json");
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str());
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_EQ(j["port"], bridge->port());
  EXPECT_EQ(bridge->address(), "http://127.0.0.1:" + std::to_string(bridge->port()) + "/");
}

TEST_F(BridgeTest, APortInUseIsAStartFailureAndLeavesRunningJsonAlone) {
  std::filesystem::remove(root / "running.json");
  BridgeOptions o;
  o.bind_host = "127.0.0.1";
  auto second = start_bridge(core, bridge->port(), test_ui(), std::nullopt, o);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().render().find("in use"), std::string::npos) << second.error().render();
  EXPECT_FALSE(std::filesystem::exists(root / "running.json"));
  o.bind_host = "no-such-host.invalid";
  EXPECT_FALSE(start_bridge(core, 0, test_ui(), std::nullopt, o).ok());
}

TEST_F(BridgeTest, ServesTheInterfaceAndRefusesOddRoutes) {
  auto index = fakes::http_request(bridge->port(), "GET", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->header("Cache-Control"), "no-cache");
  EXPECT_NE(index->body.find("<html"), std::string::npos);
  auto post = fakes::http_request(bridge->port(), "POST", "/index.html");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, index->body);
  for (const auto& k : assets::embedded_keys()) {
    if (!k.starts_with("/assets/")) continue;
    auto a = fakes::http_request(bridge->port(), "GET", k);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("Cache-Control"), "public, max-age=31536000, immutable") << k;
  }
  // The start page goes gzip-encoded to a browser that accepts it, and
  // plain to one that does not; caches are told the two apart.
  auto packed =
      fakes::http_request(bridge->port(), "GET", "/", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed->header("Vary"), "Accept-Encoding");
  EXPECT_LT(packed->body.size(), index->body.size());
  EXPECT_EQ(packed->body.substr(0, 2), "\x1f\x8b");
  EXPECT_FALSE(index->header("Content-Encoding"));
  EXPECT_EQ(index->header("Vary"), "Accept-Encoding");
  auto hidden = fakes::http_request(bridge->port(), "GET", "/.env");
  EXPECT_EQ(hidden->status, 404);
  EXPECT_EQ(fakes::http_request(bridge->port(), "GET", "/ws")->status, 400);
  EXPECT_EQ(fakes::http_request(bridge->port(), "POST", "/widget.json")->status, 405);
}

// What one raw request on a connection of its own is answered: the
// status of the answer's first line, 0 when the connection ended with
// none (or none came in 30 s).
int raw_status(std::uint16_t port, const std::string& request) {
  int fd = fakes::connect_from("127.0.0.1", port);
  if (fd < 0) return -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

// No route reads a body, so whoever connects can't make the bridge hold
// more of one than a little: a larger one is refused from its head, or as
// soon as it grows past the bound, and the connection closes.
TEST_F(BridgeTest, ARequestsBodyPastTheBoundIsRefusedUnread) {
  // Two chunks fill the bound; the third's head (and what came of it)
  // passes it.
  const std::string chunk = "1000\r\n" + std::string(0x1000, 'b') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a small form",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'),
       200},
      {"an empty body", "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 200},
      {"a body declared past the bound, never sent",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65536\r\n\r\n", 413},
      {"a declared megabyte, never sent",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n", 413},
      {"a gigabyte declared to the widget",
       "GET /widget.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n", 413},
      {"chunks that grow past the bound",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk +
           "1000\r\n" + std::string(100, 'b'),
       413},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_status(bridge->port(), c.request), c.status) << c.what;
  // The bridge serves on.
  auto index = fakes::http_request(bridge->port(), "GET", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
}

// A page of this bridge opens a local socket, so another site must not be
// able to show it in a frame and steer the human's clicks.
TEST_F(BridgeTest, NoOtherPageMayFrameWhatTheBridgeServes) {
  std::string asset;
  for (const auto& k : assets::embedded_keys()) {
    if (k.starts_with("/assets/")) asset = k;
  }
  ASSERT_FALSE(asset.empty());
  for (std::string target : {std::string("/"), std::string("/index.html"), std::string("/village"),
                             asset, std::string("/.env"), std::string("/widget.json")}) {
    auto r = fakes::http_request(bridge->port(), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->header("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(r->header("Content-Security-Policy"), "frame-ancestors 'none'") << target;
  }
}

TEST_F(BridgeTest, LocalConnectionIsAcceptedAtOnceAndItsFramesReachTheDispatcher) {
  auto c = local();
  EXPECT_EQ(c->read(), R"({"auth":"ok","local":true})");
  c->send_text(R"({"id":1,"req":{"op":"whoami"}})");
  EXPECT_EQ(frame(c->read()), Json::parse(R"({"id":1,"ok":{"device":null,"local":true}})"));
  c->send_text(R"({"id":"b","req":{"op":"no_such_op"}})");
  Json bad = frame(c->read());
  EXPECT_EQ(bad["id"], "b");
  EXPECT_TRUE(bad["err"].get<std::string>().starts_with("bad request: ")) << bad;
  // An operation's name of any length, with a line break, is answered with
  // one short line that shows its start.
  c->send_text(R"({"id":"c","req":{"op":"fly\n)" + std::string(20'000, 'x') + R"("}})");
  const std::string err = frame(c->read())["err"].get<std::string>();
  EXPECT_TRUE(
      err.starts_with("bad request: unknown variant `fly\\n" + std::string(76, 'x') + " \u2026`"))
      << err.substr(0, 300);
  EXPECT_LT(err.size(), 4'000u);
  c->send_text(R"({"req":{"op":"saves"}})");
  Json saves = frame(c->read());
  EXPECT_TRUE(saves["id"].is_null());
  EXPECT_TRUE(saves.contains("ok") || saves.contains("err")) << saves;
  c->send_text("not json");  // dropped without an answer
  c->send_text(R"({"id":2,"req":{"op":"unpair_self"}})");
  EXPECT_EQ(frame(c->read()),
            Json::parse(R"({"id":2,"err":"this connection isn't a paired device"})"));
}

// Nesting deep enough to overflow a recursive reader is refused like any
// other bad frame, before sign-in and after, and the bridge keeps serving.
TEST_F(BridgeTest, DeeplyNestedFramesAreRefusedAndTheBridgeServesOn) {
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (std::size_t depth : {3000u, 100000u}) {
    auto c = remote();
    ASSERT_TRUE(c->read());
    c->send_text(R"({"auth":)" + nest(depth) + "}");
    // Small enough to be read: refused as not signed in; larger: closed.
    auto answer = c->read();
    if (answer) {
      EXPECT_EQ(frame(answer), Json::parse(R"({"auth":"denied","reason":"not signed in"})"));
    }
    EXPECT_FALSE(c->read(2s));
    EXPECT_TRUE(c->ended()) << depth;
  }
  auto c = local();
  ASSERT_TRUE(c->read());
  c->send_text(R"({"id":1,"req":)" + nest(100000) + "}");  // dropped, as text that is not JSON
  c->send_text(R"({"id":2,"req":{"op":"whoami"}})");
  EXPECT_EQ(frame(c->read())["id"], 2);
  auto next = remote();
  EXPECT_EQ(next->read(), R"({"auth":"required","passcode":false})");
}

// A page that another program serves on this computer is a stranger: it
// must sign in like a phone. Pages of this bridge itself are local.
TEST_F(BridgeTest, OnlyThisBridgesOwnPagesOpenALocalSocket) {
  std::string own = std::to_string(bridge->port());
  std::uint16_t other_port = bridge->port() == 8080 ? 8081 : 8080;
  struct Case {
    std::string origin;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:" + own, true},
      {"http://localhost:" + own, true},
      {"http://127.0.0.1:" + std::to_string(other_port), false},
      {"http://localhost:5173", false},
      {"http://evil.test", false},
  };
  for (const Case& k : cases) {
    auto c = WsClient::connect(bridge->port(), {{"Origin", k.origin}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->read(),
              k.local ? R"({"auth":"ok","local":true})" : R"({"auth":"required","passcode":false})")
        << k.origin;
    auto widget =
        fakes::http_request(bridge->port(), "GET", "/widget.json", {{"Origin", k.origin}});
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->status, k.local ? 200 : 404) << k.origin;
  }
}

// Loopback is every account's: whose the peer's socket is decides, after
// every other test. Another user's client is a stranger, on the socket and
// at the widget, whatever it sends; so is one whose socket is not found.
TEST_F(BridgeTest, APeerOfAnotherUserIsAStrangerWhateverItsHeaders) {
  bridge.reset();
  std::atomic<int> owner{0};  // 0: this user, 1: another, 2: not found
  std::atomic<int> asked{0};
  BridgeOptions o;
  o.peer_owner = [&](const TcpEnd& peer, const TcpEnd& own) -> std::optional<std::uint32_t> {
    ++asked;
    EXPECT_EQ(peer.ip, "127.0.0.1");
    EXPECT_EQ(own.port, bridge->port());
    if (owner == 2) return std::nullopt;
    return owner == 0 ? this_user() : this_user() + 1;
  };
  start(o);
  std::string own_origin = "http://127.0.0.1:" + std::to_string(bridge->port());
  for (int who : {0, 1, 2}) {
    owner = who;
    for (const fakes::WsHeaders& headers :
         {fakes::WsHeaders{}, fakes::WsHeaders{{"Origin", own_origin}}}) {
      auto c = WsClient::connect(bridge->port(), headers);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->read(), who == 0 ? R"({"auth":"ok","local":true})"
                                    : R"({"auth":"required","passcode":false})")
          << who;
      auto widget = fakes::http_request(bridge->port(), "GET", "/widget.json", headers);
      ASSERT_TRUE(widget);
      EXPECT_EQ(widget->status, who == 0 ? 200 : 404) << who;
    }
  }
  // A request that fails the other tests is a stranger whoever owns its
  // socket. The owner is asked once for each connection, as it comes
  // (whose it is decides its places in the lines too).
  owner = 0;
  int before = asked;
  auto relayed = remote();
  EXPECT_EQ(relayed->read(), R"({"auth":"required","passcode":false})");
  EXPECT_EQ(asked, before + 1);
}

// A stranger may keep its socket open while the person types a pairing code,
// but only for a while, and only so many at once: the oldest goes first. A
// signed-in connection is no longer waiting.
TEST_F(BridgeTest, StrangersWaitingToSignInAreBoundedInNumberAndTime) {
  auto answer = [](WsClient& client, int id) {
    client.send_text(R"({"id":)" + std::to_string(id) + R"(,"req":{"op":"whoami"}})");
    for (auto f = client.read(); f; f = client.read()) {
      Json j = Json::parse(*f);
      if (j.contains("id")) return j;
    }
    return Json();
  };
  // In number: with two waiting, a third lets the oldest go. The wait is
  // long, so that only the number can have let it go, however slow the
  // machine.
  bridge.reset();
  BridgeOptions o;
  o.max_waiting_strangers = 2;
  o.stranger_wait = 60s;
  start(o);
  // Each stranger's first frame comes once it waits in line, so reading it
  // before the next one connects fixes which is the oldest: the handshakes
  // alone may be served in either order on a busy machine.
  auto a = remote();
  ASSERT_TRUE(a->read());
  auto b = remote();
  ASSERT_TRUE(b->read());
  auto near = local();  // the computer's own never waits in line
  ASSERT_TRUE(near->read());
  auto c = remote();
  ASSERT_TRUE(c->read());
  EXPECT_FALSE(a->read(20s));
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(b->ended());
  EXPECT_FALSE(c->ended());
  EXPECT_EQ(answer(*near, 1)["ok"]["local"], true);

  // In time: a stranger that waits past the limit is let go; one that
  // signed in (in time even on a loaded machine) stays.
  near.reset();
  a.reset();
  b.reset();
  c.reset();
  bridge.reset();
  o.stranger_wait = 5s;
  start(o);
  auto paired = remote();
  // Taken before the stranger connects, so surely before its wait starts.
  auto waited = std::chrono::steady_clock::now();
  auto waiting = remote();
  ASSERT_TRUE(paired->read());
  ASSERT_TRUE(waiting->read());
  paired->send_text(R"({"auth":{"pair":")" + issue() + R"("}})");
  EXPECT_EQ(frame(paired->read())["auth"], "ok");
  EXPECT_FALSE(waiting->read(20s));
  EXPECT_TRUE(waiting->ended());
  EXPECT_GE(std::chrono::steady_clock::now() - waited, o.stranger_wait);
  EXPECT_EQ(answer(*paired, 2)["ok"]["local"], false);
  EXPECT_FALSE(paired->ended());
}

// A peer that asks for a large file and never reads the reply holds the
// reply's bytes and a descriptor: only so many replies are written at once,
// the oldest dropped past the bound, and a new page is served beside them.
TEST_F(BridgeTest, RepliesNobodyReadsAreBoundedAndANewPageIsServed) {
  bridge.reset();
  const std::filesystem::path dir = root / "ui";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "big.js", std::ios::binary) << std::string(8u << 20, 'x');
  std::ofstream(dir / "index.html") << "<!doctype html>hello";
  BridgeOptions o;
  o.bind_host = "127.0.0.1";
  o.max_writing = 3;
  auto started = start_bridge(core, 0, UiSource::folder(dir), std::nullopt, o);
  ASSERT_TRUE(started.ok()) << started.error().render();
  bridge = started.take();

  const long before = fakes::open_descriptors();
  constexpr int kReaders = 12;
  std::vector<pollfd> never_read;
  for (int i = 0; i < kReaders; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bridge->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string get = "GET /big.js HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    never_read.push_back(pollfd{fd, POLLIN, 0});
  }
  // Every reply has begun (or its connection was dropped): all were taken.
  auto until = std::chrono::steady_clock::now() + 30s;
  auto all_begun = [&] { return ::poll(never_read.data(), never_read.size(), 0) == kReaders; };
  while (!all_begun() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(all_begun());
  // What the bridge holds: the descriptors beyond those of the readers.
  auto held = [&] { return fakes::open_descriptors() - before - kReaders; };
  while (held() > 3 + 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(held(), 3 + 4) << "replies held for " << kReaders << " peers that never read";

  auto page = fakes::http_request(bridge->port(), "GET", "/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html>hello");
  for (const pollfd& p : never_read) ::close(p.fd);
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A signed-in connection's event forwarder holds its connection's queue,
// which the server's own machinery serves: the bridge's stop ends it with
// the rest, and no thread of the bridge is left when the stop returns.
TEST_F(BridgeTest, StoppingEndsTheThreadsOfSignedInConnections) {
  bridge.reset();
  const std::size_t before = threads_of_this_process();
  start();
  auto near = local();
  auto far = remote();
  ASSERT_TRUE(near->read());
  ASSERT_TRUE(far->read());
  far->send_text(R"({"auth":{"pair":")" + issue() + R"("}})");
  EXPECT_EQ(frame(far->read())["auth"], "ok");
  EXPECT_GT(threads_of_this_process(), before);
  bridge.reset();
  // A forwarder says it has let go of its connection just before its thread
  // returns, so the system may list the thread a moment longer.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (threads_of_this_process() > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(threads_of_this_process(), before);
}

TEST_F(BridgeTest, RemoteConnectionPairsAndThenSignsInWithItsToken) {
  auto other_interface = core->subscribe_events();
  auto c = remote();
  EXPECT_EQ(c->read(), R"({"auth":"required","passcode":false})");
  std::string code = issue();
  c->send_text(R"({"auth":{"pair":")" + code + R"(","name":" Pixel "}})");
  Json ok = frame(c->read());
  EXPECT_EQ(ok["auth"], "ok");
  EXPECT_EQ(ok["local"], false);
  EXPECT_EQ(ok["device"]["name"], "Pixel");
  ASSERT_TRUE(ok["token"].is_string());
  EXPECT_EQ(other_interface.try_recv().value().type(), "devices");

  c->send_text(R"({"id":9,"req":{"op":"whoami"}})");
  Json who = frame(c->read());
  EXPECT_EQ(who["ok"]["local"], false);
  EXPECT_EQ(who["ok"]["device"]["id"], ok["device"]["id"]);

  auto again = remote();
  EXPECT_TRUE(again->read());
  again->send_text(R"({"auth":{"token":")" + ok["token"].get<std::string>() + R"("}})");
  Json back = frame(again->read());
  EXPECT_EQ(back["auth"], "ok");
  EXPECT_TRUE(back["token"].is_null());
  // Until a phone policy is installed, a phone runs only the bridge's own
  // operations.
  again->send_text(R"({"id":3,"req":{"op":"export_backup"}})");
  EXPECT_EQ(frame(again->read())["err"], kNoPolicyText);
}

// A phone removed while connected hears nothing more on its open socket,
// which ends; one that removes itself gets its answer first. Another
// phone's connection goes on.
TEST_F(BridgeTest, RemovingAPhoneEndsItsLiveConnection) {
  struct Case {
    const char* name;
    bool by_itself;
  };
  for (const Case& k : {Case{"from the computer", false}, Case{"unpair_self", true}}) {
    auto pair = [&] {
      auto c = remote();
      EXPECT_TRUE(c->read());
      c->send_text(R"({"auth":{"pair":")" + issue() + R"("}})");
      Json ok = frame(c->read());
      EXPECT_EQ(ok["auth"], "ok") << k.name;
      // Answered: its event receiver exists.
      c->send_text(R"({"id":0,"req":{"op":"whoami"}})");
      EXPECT_TRUE(c->read());
      return std::pair(std::move(c), ok["device"]["id"].get<std::int64_t>());
    };
    auto [phone, id] = pair();
    auto [other, other_id] = pair();
    // The other's pairing, heard while still paired.
    EXPECT_EQ(frame(phone->read())["event"]["type"], "devices") << k.name;
    if (k.by_itself) {
      phone->send_text(R"({"id":1,"req":{"op":"unpair_self"}})");
      EXPECT_EQ(frame(phone->read()), Json::parse(R"({"id":1,"ok":{}})")) << k.name;
    } else {
      {
        auto db = core->lock_db();
        ASSERT_TRUE(db::revoke_device(*db, id).ok());
      }
      core->emit_event(rpc::devices_event());
    }
    EXPECT_EQ(frame(other->read())["event"]["type"], "devices") << k.name;
    core->emit_event(rpc::notice_event("after the removal"));
    EXPECT_EQ(frame(other->read())["event"]["type"], "notice") << k.name;
    // Nothing after the removal reaches the removed phone, and its socket
    // ends (a keep-alive is the most it may still see on the way out).
    for (;;) {
      auto got = phone->read(5s);
      if (!got) break;
      EXPECT_TRUE(frame(got).contains("ping")) << k.name << ": " << *got;
    }
    EXPECT_TRUE(phone->ended()) << k.name;
  }
}

TEST_F(BridgeTest, RefusalComesAfterTheDelayAndClosesTheSocket) {
  auto c = remote();
  ASSERT_TRUE(c->read());
  std::string code = issue();
  // Taken before the message goes out, so surely before the server reads it
  // and starts its wait, however late this thread runs again after sending.
  auto sent = std::chrono::steady_clock::now();
  c->send_text(R"({"id":1,"req":{"op":"snapshot"}})");
  EXPECT_EQ(frame(c->read()), Json::parse(R"({"auth":"denied","reason":"not signed in"})"));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay);
  EXPECT_FALSE(c->read(2s));
  EXPECT_TRUE(c->ended());
}

TEST_F(BridgeTest, ABinaryOrPingFirstMessageEndsTheConnectionWithoutAFrame) {
  for (bool ping : {false, true}) {
    auto c = remote();
    ASSERT_TRUE(c->read());
    if (ping) {
      c->send_ping();
    } else {
      c->send_binary("\x01\x02");
    }
    EXPECT_FALSE(c->read(2s));
    EXPECT_TRUE(c->ended()) << (ping ? "ping" : "binary");
  }
}

TEST_F(BridgeTest, TwentyWrongCodesPausePairingOverTheSocket) {
  for (int i = 0; i < 20; ++i) {
    auto c = remote();
    ASSERT_TRUE(c->read());
    c->send_text(R"({"auth":{"pair":"WRONG-CODE"}})");
    EXPECT_EQ(frame(c->read())["reason"], phone::kBadCodeText);
  }
  std::string code = issue();
  auto c = remote();
  ASSERT_TRUE(c->read());
  c->send_text(R"({"auth":{"pair":")" + code + R"("}})");
  EXPECT_EQ(frame(c->read())["reason"], phone::kPausedText);
  clock.advance(601s);
  auto d = remote();
  ASSERT_TRUE(d->read());
  d->send_text(R"({"auth":{"pair":")" + code + R"("}})");
  EXPECT_EQ(frame(d->read())["auth"], "ok");
}

// A stranger's wrong codes never pause pairing for a phone elsewhere: not a
// page of another site in the person's browser, not another user of this
// computer, not a caller through the tunnel. The stranger itself is paused.
TEST_F(BridgeTest, AStrangersWrongCodesPauseOnlyThatStranger) {
  bridge.reset();
  BridgeOptions o;
  std::atomic<bool> another_user{false};
  o.peer_owner = [&](const TcpEnd&, const TcpEnd&) -> std::optional<std::uint32_t> {
    return another_user ? this_user() + 1 : this_user();
  };
  start(o);
  struct Case {
    const char* name;
    bool another_user;
    fakes::WsHeaders headers;
  };
  const Case strangers[] = {
      {"another site's page", false, {{"Origin", "http://evil.example"}}},
      {"another user", true, {}},
      {"a caller through the tunnel", false, {{"Cf-Connecting-IP", "203.0.113.9"}}},
  };
  const fakes::WsHeaders phone{{"Cf-Connecting-IP", "198.51.100.7"}};
  auto try_code = [&](const fakes::WsHeaders& headers, const std::string& code) {
    auto c = WsClient::connect(bridge->port(), headers);
    EXPECT_TRUE(c);
    if (!c || !c->read()) return Json();
    c->send_text(R"({"auth":{"pair":")" + code + R"("}})");
    return frame(c->read());
  };
  for (const Case& k : strangers) {
    another_user = k.another_user;
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(try_code(k.headers, "WRONG-CODE")["reason"], phone::kBadCodeText) << k.name;
    }
    std::string code = issue();
    EXPECT_EQ(try_code(k.headers, code)["reason"], phone::kPausedText) << k.name;
    another_user = false;
    EXPECT_EQ(try_code(phone, code)["auth"], "ok") << k.name;
    clock.advance(601s);
  }
}

TEST_F(BridgeTest, PassiveKeepAlivePingsCountUp) {
  bridge.reset();
  BridgeOptions o;
  o.keepalive = 100ms;
  start(o);
  auto c = local();
  ASSERT_TRUE(c->read());
  EXPECT_EQ(c->read(), R"({"ping":1})");
  EXPECT_EQ(c->read(), R"({"ping":2})");
}

TEST_F(BridgeTest, EventsReachEveryConnectionAsEventFrames) {
  auto a = local();
  auto b = local();
  ASSERT_TRUE(a->read());
  ASSERT_TRUE(b->read());
  // A connection reads requests only once its event receiver exists: one
  // answered request each, and both will see what is emitted now.
  for (auto* c : {a.get(), b.get()}) {
    c->send_text(R"({"id":0,"req":{"op":"whoami"}})");
    ASSERT_TRUE(c->read());
  }
  core->emit_event(rpc::notice_event("hello"));
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_EQ(frame(c->read()), Json::parse(R"({"event":{"text":"hello","type":"notice"}})"));
  }
}

// A page that has read its sign-in's "ok" hears every event emitted after
// it: the bridge holds the connection just after the answer is written, and
// the event goes then. A stranger not signed in hears none, and one refused
// gets its refusal and nothing else.
TEST_F(BridgeTest, AnEventEmittedRightAfterTheSignInsAnswerReachesThePage) {
  struct Case {
    const char* name;
    bool local;
  };
  for (const Case& k : {Case{"this computer's page", true}, Case{"a phone", false}}) {
    SCOPED_TRACE(k.name);
    bridge.reset();
    std::promise<void> answered, go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::atomic<int> held{0};
    BridgeOptions o;
    o.answered_sign_in = [&] {
      if (held.fetch_add(1) > 0) return;
      answered.set_value();
      released.wait();
    };
    start(o);
    auto stranger = remote();
    EXPECT_EQ(stranger->read(), R"({"auth":"required","passcode":false})");
    auto c = k.local ? local() : remote();
    if (!k.local) {
      EXPECT_EQ(c->read(), R"({"auth":"required","passcode":false})");
      c->send_text(R"({"auth":{"pair":")" + issue() + R"("}})");
    }
    Json ok = frame(c->read());
    // Bounded only so that a broken sign-in fails instead of hanging.
    const bool was_answered = answered.get_future().wait_for(60s) == std::future_status::ready;
    core->emit_event(rpc::notice_event("right after"));
    go_on.set_value();
    ASSERT_TRUE(was_answered);
    EXPECT_EQ(ok["auth"], "ok");
    // A phone's pairing is an event of its own, emitted before its "ok".
    std::optional<std::string> next;
    do {
      next = c->read();
      ASSERT_TRUE(next);
    } while (frame(next).contains("ping") || frame(next)["event"]["type"] == "devices");
    EXPECT_EQ(frame(next), Json::parse(R"({"event":{"text":"right after","type":"notice"}})"));
    stranger->send_text(R"({"auth":{"token":"not a token"}})");
    EXPECT_EQ(frame(stranger->read())["auth"], "denied");
    EXPECT_FALSE(stranger->read(2s));
    EXPECT_TRUE(stranger->ended());
    EXPECT_EQ(held.load(), 1);
    bridge.reset();  // before what its hook holds goes
  }
}

// The frames as they are on the wire, read by hand: a client that sees each
// frame's header, which the test client's library would hide.
class RawWs {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, fixed (the
  // kernel's own sizing otherwise), for a client that reads slowly.
  explicit RawWs(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval t{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string host = "127.0.0.1:" + std::to_string(port);
    ok_ = ok_ && send_all("GET /ws HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    while (ok_ && head.find("\r\n\r\n") == std::string::npos) {
      char c;
      ok_ = ::recv(fd_, &c, 1, 0) == 1;
      head += c;
    }
    ok_ = ok_ && head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~RawWs() { ::close(fd_); }
  bool ok() const { return ok_; }

  // A masked text frame, as a client must send it.
  static std::string text_frame(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else if (text.size() <= 0xffff) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        f += static_cast<char>((static_cast<std::uint64_t>(text.size()) >> shift) & 0xff);
      }
    }
    const unsigned char mask[4] = {1, 2, 3, 4};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return f;
  }
  bool send_text(const std::string& text) { return send_all(text_frame(text)); }
  // The same frame, as a slow link delivers it: `pieces` writes `gap` apart.
  bool send_text_slowly(const std::string& text, std::size_t pieces,
                        std::chrono::milliseconds gap) {
    std::string f = text_frame(text);
    std::size_t step = (f.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < f.size(); at += step) {
      if (at > 0) std::this_thread::sleep_for(gap);
      if (!send_all(f.substr(at, step))) return false;
    }
    return true;
  }

  struct Frame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
  };
  std::optional<Frame> read_frame() {
    unsigned char h[2];
    if (!recv_all(h, 2)) return std::nullopt;
    Frame f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0f;
    std::uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      std::size_t n = len == 126 ? 2 : 8;
      if (!recv_all(ext, n)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    f.payload.resize(len);
    if (len && !recv_all(f.payload.data(), len)) return std::nullopt;
    return f;
  }

 private:
  bool send_all(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  bool recv_all(void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n) {
      ssize_t got = ::recv(fd_, c, n, 0);
      if (got <= 0) return false;
      c += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

// A large message leaves as one frame: cut into 4 KiB pieces, each piece
// after the first would wait for the peer's acknowledgement of the one
// before.
TEST_F(BridgeTest, ALargeMessageIsOneFrame) {
  RawWs c(bridge->port());
  ASSERT_TRUE(c.ok());
  auto signed_in = c.read_frame();  // {"auth":"ok",...}
  ASSERT_TRUE(signed_in);
  ASSERT_TRUE(c.send_text(R"({"id":0,"req":{"op":"whoami"}})"));
  auto answer = c.read_frame();
  ASSERT_TRUE(answer);
  ASSERT_NE(answer->payload.find(R"("id":0)"), std::string::npos) << answer->payload;

  const std::string big(40000, 'x');
  core->emit_event(rpc::notice_event(big));
  for (;;) {
    auto f = c.read_frame();
    ASSERT_TRUE(f) << "no event frame";
    EXPECT_TRUE(f->fin) << "a message cut into frames of " << f->payload.size() << " bytes";
    EXPECT_EQ(f->opcode, 1);
    if (!f->fin || f->payload.find(big) != std::string::npos) break;
  }
}

// A page counts only the computer's silence, and its own buffer empties
// into the network long before a large upload has crossed a slow link: the
// bridge pings while a message is still arriving, and only then.
TEST_F(BridgeTest, AMessageStillArrivingIsAnsweredWithPingsUntilItIsWhole) {
  bridge.reset();
  BridgeOptions o;
  o.receiving_ping = 100ms;
  start(o);
  RawWs c(bridge->port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.read_frame());  // {"auth":"ok",...}
  // White space inside the object: a valid request of 300 KB.
  const std::string big = R"({"id":7,)" + std::string(300000, ' ') + R"("req":{"op":"whoami"}})";
  ASSERT_TRUE(c.send_text_slowly(big, 30, 50ms));
  ASSERT_TRUE(c.send_text(R"({"id":8,"req":{"op":"whoami"}})"));
  int pings = 0;
  std::vector<std::string> answers;
  while (answers.size() < 2) {
    auto f = c.read_frame();
    ASSERT_TRUE(f) << "answers so far: " << answers.size() << ", pings " << pings;
    Json j = Json::parse(f->payload);
    if (j.contains("ping")) {
      EXPECT_TRUE(answers.empty()) << "a ping after the message was whole";
      ++pings;
    } else {
      answers.push_back(j.value("id", Json()).dump());
    }
  }
  // 1.5 s of arriving at 100 ms a ping: even a crowded machine sends a few.
  EXPECT_GE(pings, 3);
  std::sort(answers.begin(), answers.end());  // each is answered on the pool
  EXPECT_EQ(answers, (std::vector<std::string>{"7", "8"}));
}

// A message sent in pieces (core/bridge/pieces.h), read back: each piece's
// line and bytes.
struct Piece {
  Json head;
  std::string bytes;
};
std::optional<Piece> as_piece(const std::string& message) {
  if (message.rfind("{\"piece\":", 0) != 0) return std::nullopt;
  auto nl = message.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return Piece{Json::parse(message.substr(0, nl)), message.substr(nl + 1)};
}

// Joins the pieces of one message as they come, checking their lines.
struct Joiner {
  std::optional<std::int64_t> message;
  std::int64_t next = 0;
  std::string text;
  // The whole message once its last piece came.
  std::optional<std::string> add(const Piece& p) {
    if (!message) message = p.head.at("piece").get<std::int64_t>();
    EXPECT_EQ(p.head.at("piece"), *message);
    EXPECT_EQ(p.head.at("n"), next++);
    text += p.bytes;
    if (!p.head.at("last").get<bool>()) return std::nullopt;
    EXPECT_EQ(p.head.at("size").get<std::size_t>(), text.size());
    std::string whole = std::move(text);
    *this = Joiner{};
    return whole;
  }
};

// A page that says it joins pieces gets a message larger than a piece in
// pieces, answers and, from then on, events too; one that does not (or says
// anything but true) gets each message whole, as before.
TEST_F(BridgeTest, OnlyAPageThatAsksGetsLargeMessagesInPiecesAndThemInOrder) {
  bridge.reset();
  BridgeOptions o;
  o.write_piece = 16;
  start(o);
  auto asks = local();
  auto does_not = local();
  ASSERT_TRUE(asks->read());
  ASSERT_TRUE(does_not->read());
  const std::string whoami = R"({"local":true,"device":null})";

  // Answers: whole but for "pieces": true.
  struct Case {
    const char* pieces;
    bool in_pieces;
  };
  const Case cases[] = {{"", false},
                        {R"(,"pieces":false)", false},
                        {R"(,"pieces":1)", false},
                        {R"(,"pieces":"yes")", false},
                        {R"(,"pieces":true)", true}};
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    does_not->send_text(R"({"id":)" + std::to_string(id) + R"(,"req":{"op":"whoami"})" + c.pieces +
                        "}");
    auto whole = does_not->read();
    ASSERT_TRUE(whole);
    if (!c.in_pieces) {
      EXPECT_EQ(frame(whole),
                Json::parse(R"({"id":)" + std::to_string(id) + ",\"ok\":" + whoami + "}"))
          << c.pieces;
      continue;
    }
    // This one asked after all: take its pieces.
    Joiner j;
    std::optional<std::string> joined;
    for (auto m = whole;;) {
      ASSERT_TRUE(m);
      auto p = as_piece(*m);
      ASSERT_TRUE(p) << *m;
      EXPECT_LE(p->bytes.size(), 16u);
      if ((joined = j.add(*p))) break;
      m = does_not->read();
    }
    EXPECT_EQ(frame(joined),
              Json::parse(R"({"id":)" + std::to_string(id) + ",\"ok\":" + whoami + "}"));
  }

  // Events, on a page that asked once, in pieces and in order with whole ones.
  asks->send_text(R"({"id":1,"req":{"op":"whoami"},"pieces":true})");
  Joiner j;
  std::optional<std::string> answer;
  while (!answer) {
    auto m = asks->read();
    ASSERT_TRUE(m);
    ASSERT_TRUE(as_piece(*m)) << *m;
    answer = j.add(*as_piece(*m));
  }
  const std::string long_text = "le café 😀 " + std::string(200, 'x');
  core->emit_event(rpc::notice_event(long_text));
  core->emit_event(rpc::notice_event("hi"));
  core->emit_event(rpc::notice_event(long_text + "!"));
  std::vector<std::string> events;
  int pieces = 0;
  while (events.size() < 3) {
    auto m = asks->read();
    ASSERT_TRUE(m) << "events so far: " << events.size();
    if (auto p = as_piece(*m)) {
      ++pieces;
      if (auto whole = j.add(*p)) events.push_back(frame(whole).at("event").at("text"));
    } else {
      events.push_back(frame(m).at("event").at("text"));
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{long_text, "hi", long_text + "!"}));
  EXPECT_GT(pieces, 20);
  // A page that never asked gets them whole.
  auto never = local();
  ASSERT_TRUE(never->read());
  never->send_text(R"({"id":1,"req":{"op":"whoami"}})");
  ASSERT_TRUE(never->read());
  core->emit_event(rpc::notice_event(long_text));
  EXPECT_EQ(frame(never->read()).at("event").at("text"), long_text);
}

// While a long message is on its way to a page that joins pieces, the
// keep-alive goes between its pieces, not behind it.
TEST_F(BridgeTest, KeepAlivesGoBetweenThePiecesOfALongMessage) {
  bridge.reset();
  BridgeOptions o;
  o.keepalive = 20ms;
  start(o);
  // A small receive buffer: what the writer has not handed to the kernel
  // waits in its queue while the page does not read.
  RawWs c(bridge->port(), 16 << 10);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.read_frame());  // {"auth":"ok",...}
  ASSERT_TRUE(c.send_text(R"({"id":0,"req":{"op":"whoami"},"pieces":true})"));
  // The answer (small, whole) shows the bridge has seen that the page
  // joins pieces: its messages go in pieces from that answer on.
  for (;;) {
    auto f = c.read_frame();
    ASSERT_TRUE(f);
    Json m = Json::parse(f->payload);
    if (m.contains("ping")) continue;
    ASSERT_EQ(m.value("id", Json()), 0) << f->payload;
    break;
  }
  // 8 MB: more than the bridge's send buffer may grow to.
  const std::string big(8 << 20, 'x');
  core->emit_event(rpc::notice_event(big));

  Joiner j;
  int pieces = 0;
  int pings_between = 0;
  bool whole = false;
  while (!whole) {
    auto f = c.read_frame();
    ASSERT_TRUE(f) << "pieces so far " << pieces;
    ASSERT_TRUE(f->fin) << "opcode " << f->opcode;
    if (auto p = as_piece(f->payload)) {
      EXPECT_LE(p->bytes.size(), kWritePiece);
      ++pieces;
      // The page stops reading once the message is under way, not at a
      // time when, on a crowded machine, it may not have left yet.
      if (pieces == 1) std::this_thread::sleep_for(300ms);
      if (auto joined = j.add(*p)) {
        whole = true;
        EXPECT_EQ(frame(joined).at("event").at("text").get<std::string>().size(), big.size());
      }
      continue;
    }
    ASSERT_EQ(f->opcode, 1) << "a text frame, not " << f->payload.size() << " bytes of opcode "
                            << f->opcode;
    Json m = Json::parse(f->payload);
    ASSERT_TRUE(m.contains("ping")) << f->payload;
    if (j.message) ++pings_between;
  }
  EXPECT_GE(pieces, static_cast<int>(big.size() / kWritePiece));
  // The page stopped reading for 300 ms mid-message with pings every 20 ms.
  EXPECT_GE(pings_between, 3);
}

TEST_F(BridgeTest, AClosedConnectionLetsGoOfItsEventReceiver) {
  {
    auto c = local();
    ASSERT_TRUE(c->read());
    c->send_text(R"({"id":0,"req":{"op":"whoami"}})");
    ASSERT_TRUE(c->read());
    EXPECT_EQ(core->events.receiver_count(), 1u);
  }
  for (int i = 0; i < 400 && core->events.receiver_count() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(core->events.receiver_count(), 0u);
}

TEST_F(BridgeTest, APeerThatStopsReadingIsClosedOnceFarBehind) {
  bridge.reset();
  BridgeOptions o;
  o.max_queued_bytes = 256 << 10;
  start(o);
  auto c = local();
  ASSERT_TRUE(c->read());
  c->send_text(R"({"id":0,"req":{"op":"whoami"}})");
  ASSERT_TRUE(c->read());
  std::string big(64 << 10, 'x');
  // Far more than the socket buffers and the queue's limit together hold.
  for (int i = 0; i < 1000; ++i) core->emit_event(rpc::notice_event(big));
  std::this_thread::sleep_for(200ms);
  int frames = 0;
  while (c->read(5s)) ++frames;
  EXPECT_TRUE(c->ended());
  EXPECT_LT(frames, 1000);
}

TEST_F(BridgeTest, MessageLimitsDependOnWhereTheConnectionComesFrom) {
  bridge.reset();
  start({}, std::string("open sesame"));
  std::string pad(20u << 20, 'x');
  std::string big = R"({"id":1,"req":{"op":"whoami","pad":")" + pad + R"("}})";

  // The answer waits on reading and parsing 20 MiB, which a debug build on
  // a busy machine has taken over 10 s to do.
  // While the large message arrives the bridge may ping: those frames are
  // passed over.
  auto past_pings = [](WsClient& c) {
    for (;;) {
      auto text = c.read(60s);
      if (!text || text->rfind(R"({"ping":)", 0) != 0) return text;
    }
  };
  auto near = local();
  ASSERT_TRUE(near->read());
  ASSERT_TRUE(near->send_text(big));
  EXPECT_EQ(frame(past_pings(*near))["ok"]["local"], true);

  auto far = remote();
  EXPECT_EQ(far->read(), R"({"auth":"required","passcode":true})");
  far->send_text(R"({"auth":{"passcode":"open sesame"}})");
  EXPECT_EQ(frame(far->read()),
            Json::parse(R"({"auth":"ok","local":false,"device":null,"token":null})"));
  far->send_text(big);
  EXPECT_FALSE(past_pings(*far));  // returns as soon as the socket closes
  EXPECT_TRUE(far->ended());

  // Before sign-in a stranger gets only a sign-in frame's worth: a padded
  // frame that fits is read (and refused), a larger one closes the socket at
  // once, without the refusal that a read frame would get.
  struct Case {
    std::size_t pad;
    bool read;
  } cases[] = {{7u << 10, true}, {9u << 10, false}, {15u << 20, false}};
  for (const Case& k : cases) {
    auto stranger = remote();
    ASSERT_TRUE(stranger->read());
    stranger->send_text(R"({"auth":{"passcode":"wrong","pad":")" + std::string(k.pad, 'x') +
                        R"("}})");
    auto answer = stranger->read();
    EXPECT_EQ(answer.has_value(), k.read) << k.pad;
    if (answer) {
      EXPECT_EQ(frame(answer)["reason"], "not signed in");
    }
    EXPECT_FALSE(stranger->read(20s));
    EXPECT_TRUE(stranger->ended()) << k.pad;
  }
}

TEST(ForwardEvents, ALaggedReceiverGetsOneReloadedThenTheKeptEvents) {
  BroadcastSender<Event> sender(16);
  auto rx = sender.subscribe();
  for (int i = 0; i < 20; ++i) sender.send(rpc::notice_event(std::to_string(i)));
  std::vector<std::string> frames;
  CancelToken cancel;
  std::thread t(forward_events_to_phone, std::move(rx), FrameSink([&](Frame f) {
                  frames.push_back(f.text());
                  if (frames.size() == 17) cancel.cancel();
                  return true;
                }),
                cancel, DeviceWatch{});
  t.join();
  ASSERT_EQ(frames.size(), 17u);
  EXPECT_EQ(frames[0], R"({"event":{"type":"reloaded"}})");
  EXPECT_EQ(frames[1], R"({"event":{"text":"4","type":"notice"}})");
  EXPECT_EQ(frames[16], R"({"event":{"text":"19","type":"notice"}})");
}

// The removal may reach the forwarder as a `devices` event or among events
// lost to a lag: either way nothing after it is sent.
TEST(ForwardEvents, ARemovedDeviceIsCutWhereverItsRemovalShows) {
  struct Case {
    const char* name;
    std::size_t room;  // the receiver's room: 1 loses all but the newest
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"a devices event", 16, {R"({"event":{"text":"before","type":"notice"}})"}},
      {"a lag", 1, {}},
  };
  for (const Case& k : cases) {
    BroadcastSender<Event> sender(k.room);
    auto rx = sender.subscribe();
    // Paired when the forwarder starts; removed with the `devices` event.
    std::atomic<bool> paired = true;
    int cuts = 0;
    std::vector<std::string> sent;
    FrameSink sink = [&](Frame f) {
      sent.push_back(f.text());
      return true;
    };
    DeviceWatch watch{[&] { return paired.exchange(false); }, [&] { ++cuts; }};
    sender.send(rpc::notice_event("before"));
    sender.send(rpc::devices_event());
    sender.send(rpc::notice_event("after"));
    // It stops by itself.
    forward_events_to_phone(std::move(rx), sink, CancelToken(), watch);
    EXPECT_EQ(sent, k.sent) << k.name;
    EXPECT_EQ(cuts, 1) << k.name;
  }
}

TEST(ForwardEvents, StopsWhenAnEventFrameCannotBeQueued) {
  BroadcastSender<Event> sender(16);
  auto rx = sender.subscribe();
  sender.send(rpc::notice_event("a"));
  sender.send(rpc::notice_event("b"));
  int offered = 0;
  forward_events_to_phone(
      std::move(rx), [&](const Frame&) { return ++offered < 0; }, CancelToken());
  EXPECT_EQ(offered, 1);
}

TEST(ForwardEvents, TheWholeReplyReachesThePhoneBeforeItsStreamEnds) {
  // "Hel" then "lo" within the throttle's gap: the second text is held back,
  // and the stream's end must not leave the phone with "Hel".
  std::optional<EventReceiver> rx;
  {
    BroadcastSender<Event> sender(16);
    rx.emplace(sender.subscribe());
    sender.send(rpc::stream_event(2, 7, "Hel"));
    sender.send(rpc::stream_event(2, 7, "Hello"));
    sender.send(rpc::stream_event(3, 8, "Other"));
    sender.send(rpc::stream_end_event(2, 7));
    sender.send(rpc::stream_end_event(3, 8));  // nothing of agent 3 was held back
  }
  // The broadcast is closed: the forwarder ends once it has read it all.
  std::vector<std::string> frames;
  forward_events_to_phone(std::move(*rx), FrameSink([&](Frame f) {
                            frames.push_back(f.text());
                            return true;
                          }),
                          CancelToken());
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"event":{"agent_id":2,"session_id":7,"text":"Hel","type":"stream"}})",
                        R"({"event":{"agent_id":3,"session_id":8,"text":"Other","type":"stream"}})",
                        R"({"event":{"agent_id":2,"session_id":7,"text":"Hello","type":"stream"}})",
                        R"({"event":{"agent_id":2,"session_id":7,"type":"stream_end"}})",
                        R"({"event":{"agent_id":3,"session_id":8,"type":"stream_end"}})",
                    }));
}

TEST(StreamThrottle, TwiceASecondPerAgent) {
  StreamThrottle t;
  auto t0 = std::chrono::steady_clock::now();
  auto stream = [](std::int64_t agent) { return rpc::stream_event(agent, 1, "x"); };
  struct Step {
    int ms;
    std::int64_t agent;
    bool stream;
    bool pass;
  } steps[] = {
      {0, 1, true, true},    {100, 1, true, false}, {200, 2, true, true},
      {400, 1, true, false}, {450, 1, false, true},  // stream_end passes at once
      {500, 1, true, true},  {999, 1, true, false}, {1000, 1, true, true},
  };
  for (const Step& s : steps) {
    Event e = s.stream ? stream(s.agent) : rpc::stream_end_event(s.agent, 1);
    EXPECT_EQ(t.pass(e, t0 + std::chrono::milliseconds(s.ms)), s.pass) << s.ms;
  }
}

TEST(StreamThrottle, AStreamEndTakesTheTextHeldBackOnce) {
  StreamThrottle t;
  auto t0 = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  EXPECT_TRUE(t.pass(rpc::stream_event(1, 1, "a"), at(0)));
  EXPECT_FALSE(t.held_before(rpc::stream_end_event(1, 1)));  // nothing held
  EXPECT_FALSE(t.pass(rpc::stream_event(1, 1, "ab"), at(100)));
  EXPECT_FALSE(t.pass(rpc::stream_event(1, 1, "abc"), at(200)));
  EXPECT_FALSE(t.held_before(rpc::stream_event(1, 1, "x")));  // only an end takes it
  EXPECT_FALSE(t.held_before(rpc::stream_end_event(2, 1)));   // another agent's end
  auto held = t.held_before(rpc::stream_end_event(1, 1));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->json["text"], "abc");
  EXPECT_FALSE(t.held_before(rpc::stream_end_event(1, 1)));
  // A text that passes replaces what was held.
  EXPECT_FALSE(t.pass(rpc::stream_event(1, 1, "d"), at(300)));
  EXPECT_TRUE(t.pass(rpc::stream_event(1, 1, "de"), at(600)));
  EXPECT_FALSE(t.held_before(rpc::stream_end_event(1, 1)));
}

}  // namespace
}  // namespace vorlen::bridge
