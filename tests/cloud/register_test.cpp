// Registering with an invitation and leaving, through the dispatcher as the
// interface asks, with a stand-in `cloudflared` first on PATH: what is sent,
// what is stored, the tunnel started and stopped, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/cloud/cloud.h"
#include "core/cloud/tunnel.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/base/eventually.h"
#include "tests/base/scoped_env.h"
#include "tests/cloud_backup/cloud_fixture.h"
#include "tests/fakes/cloudflared_standin.h"

namespace vorlen::cloud {
namespace {

namespace fs = std::filesystem;
using cloud_backup::testing::CloudSetup;
using cloud_backup::testing::read_bytes;
using cloud_backup::testing::write_bytes;
using fakes::CloudflaredStandin;
using fakes::FakeResponse;
using test_support::eventually;
using test_support::ScopedEnv;

// A settlement, the fake service, and the stand-in first on PATH; logs in a
// state folder of the test's own.
struct RegisterSetup {
  RegisterSetup()
      : standin(setup.data.dir() / "bin"),
        path("PATH", standin.folder().string() + ":" + std::string(std::getenv("PATH"))),
        state_home("XDG_STATE_HOME", (setup.data.dir() / "state").string()) {}
  ~RegisterSetup() {
    cancel_tunnel(setup.state());
    kill_tunnel_tree();
  }
  Result<Json> run(const Json& request) {
    auto rpc = read_rpc_text(request.dump());
    if (!rpc.ok()) return rpc.error();
    return rpc::dispatch_rpc(setup.data.shared(), std::move(rpc).value());
  }
  CloudSetup setup;
  CloudflaredStandin standin;
  ScopedEnv path, state_home;
};

std::string error_of(const Result<Json>& r) {
  return r.ok() ? "<ok: " + r->dump() + ">" : r.error().render();
}

TEST(CloudRegister, RegistersStartsTheTunnelAndLeaves) {
  RegisterSetup s;
  s.standin.behave("stay");
  Json answer = *s.run({{"op", "cloud_register"}, {"invite", "  INVITE-42 \n"}});
  EXPECT_EQ(answer, Json({{"public_url", "https://m1.phones.dunmir.invalid"}}));

  auto sent = s.setup.cloud.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/register");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_EQ(Json::parse(sent[0].body),
            Json({{"invite", "INVITE-42"}, {"name", "vorlen"}, {"port", 7777}}));

  Settings settings = s.setup.settings();
  EXPECT_EQ(settings.cloud.mac_id, "mac-1");
  EXPECT_EQ(settings.cloud.secret, "secret-1");
  EXPECT_EQ(settings.cloud.tunnel_token, "tunnel-token-1");
  EXPECT_EQ(settings.phone.public_url, "https://m1.phones.dunmir.invalid");

  // The tunnel runs with the token in its environment, its output logged.
  ASSERT_TRUE(eventually([&] { return s.standin.calls().size() == 1; }));
  auto calls = s.standin.calls();
  EXPECT_EQ(calls[0].token, "tunnel-token-1");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"tunnel", "--no-autoupdate", "--pidfile",
                                      (s.setup.data.dir() / "tunnel.pid").string(), "run"}));
  fs::path log = s.setup.data.dir() / "state" / "Vorlen" / "tunnel.log";
  ASSERT_TRUE(
      eventually([&] { return read_bytes(log).find(fakes::kStandinLine) != std::string::npos; }));

  EXPECT_EQ(error_of(s.run({{"op", "cloud_register"}, {"invite", "again"}})),
            "this computer already has a phone address: https://m1.phones.dunmir.invalid");

  EXPECT_EQ(*s.run({{"op", "cloud_leave"}}), Json::object());
  auto leave = s.setup.cloud.requests().back();
  EXPECT_EQ(leave.method, "DELETE");
  EXPECT_EQ(leave.path, "/v1/mac");
  EXPECT_EQ(leave.header("authorization"), "Bearer secret-1");
  EXPECT_TRUE(eventually([&] { return !fakes::process_alive(calls[0].pid); }));
  settings = s.setup.settings();
  EXPECT_EQ(settings.cloud.mac_id, "");
  EXPECT_EQ(settings.cloud.secret, "");
  EXPECT_EQ(settings.cloud.tunnel_token, "");
  EXPECT_EQ(settings.phone.public_url, "");
  EXPECT_EQ(s.standin.calls().size(), 1u);
}

TEST(CloudRegister, Refusals) {
  struct Case {
    const char* name;
    std::optional<FakeResponse> answer;
    bool on_path = true;
    std::string error;
    std::size_t requests = 1;
  };
  FakeResponse no_token;
  no_token.body = R"({"public_url":"u","mac_id":"m","secret":"s"})";
  FakeResponse forbidden;
  forbidden.status = 403;
  forbidden.body = R"({"error":"that invite was used"})";
  FakeResponse html;
  html.status = 500;
  html.body = "<html>";
  const Case cases[] = {
      // In Linux words: where the program looks, and how to install it.
      {"no client", std::nullopt, false,
       "cloudflared is missing (Dunmir looks beside its own program, on PATH and in "
       "/usr/local/bin; install the cloudflared Debian package from its maker, or put its Linux "
       "release in /usr/local/bin)",
       0},
      {"no tunnel token", no_token, true, "the Dunmir service sent no tunnel_token"},
      {"refused with a text", forbidden, true, "that invite was used"},
      {"refused", html, true, "the Dunmir service refused"},
  };
  for (const Case& c : cases) {
    RegisterSetup s;
    std::optional<ScopedEnv> bare_path;
    if (!c.on_path) bare_path.emplace("PATH", "/nonexistent");
    if (c.answer) s.setup.cloud.answer("POST", "/v1/register", *c.answer);
    std::string before = read_bytes(s.setup.data.paths().settings_path);
    EXPECT_EQ(error_of(s.run({{"op", "cloud_register"}, {"invite", "x"}})), c.error) << c.name;
    EXPECT_EQ(s.setup.cloud.requests().size(), c.requests) << c.name;
    EXPECT_EQ(read_bytes(s.setup.data.paths().settings_path), before) << c.name;
    EXPECT_TRUE(s.standin.calls().empty()) << c.name;
  }
}

TEST(CloudLeave, Answers) {
  struct Case {
    const char* name;
    int status;
    std::string error;  // empty: left
  };
  const Case cases[] = {
      {"200", 200, ""},
      {"401: the service no longer knows this computer", 401, ""},
      {"500", 500, "the Dunmir service refused"},
  };
  for (const Case& c : cases) {
    RegisterSetup s;
    write_bytes(s.setup.data.paths().settings_path,
                cloud_backup::testing::cloud_settings(
                    s.setup.cloud.url(), "mac_id = \"m\"\nsecret = \"s\"\ntunnel_token = \"t\"\n"));
    FakeResponse r;
    r.status = c.status;
    r.body = "{}";
    s.setup.cloud.answer("DELETE", "/v1/mac", r);
    auto left = s.run({{"op", "cloud_leave"}});
    if (c.error.empty()) {
      ASSERT_TRUE(left.ok()) << c.name << ": " << left.error().render();
      EXPECT_EQ(s.setup.settings().cloud.tunnel_token, "") << c.name;
    } else {
      EXPECT_EQ(error_of(left), c.error) << c.name;
      EXPECT_EQ(s.setup.settings().cloud.tunnel_token, "t") << c.name;
    }
  }
  RegisterSetup none;
  EXPECT_EQ(error_of(none.run({{"op", "cloud_leave"}})),
            "this computer has no Dunmir phone address");
  EXPECT_TRUE(none.setup.cloud.requests().empty());
}

}  // namespace
}  // namespace vorlen::cloud
