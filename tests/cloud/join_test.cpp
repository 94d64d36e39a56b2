// Joining the cloud service: every shape of reply the join can get and what
// it leaves in settings.toml, one join for callers at the same moment, and
// nothing sent by a computer that has joined already.
#include <gtest/gtest.h>

#include <thread>

#include "core/cloud/cloud.h"
#include "tests/cloud_backup/cloud_fixture.h"

namespace vorlen::cloud {
namespace {

using cloud_backup::testing::cloud_settings;
using cloud_backup::testing::CloudSetup;
using cloud_backup::testing::must;
using cloud_backup::testing::read_bytes;
using cloud_backup::testing::write_bytes;
using fakes::FakeResponse;
using fakes::FakeServer;

FakeResponse reply(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(EnsureJoined, Replies) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string result;  // the secret, or the error
    bool joined;
  };
  const Case cases[] = {
      {"201 with other members", reply(201, R"({"mac_id":"m7","secret":"s7","extra":[1]})"), "s7",
       true},
      {"empty strings pass", reply(200, R"({"mac_id":"","secret":""})"), "", true},
      {"200 empty body", reply(200, ""), "the Dunmir service sent no mac_id", false},
      {"200 not JSON", reply(200, "<html>"), "the Dunmir service sent no mac_id", false},
      {"mac_id a number", reply(200, R"({"mac_id":5,"secret":"s"})"),
       "the Dunmir service sent no mac_id", false},
      {"no secret", reply(200, R"({"mac_id":"m"})"), "the Dunmir service sent no secret", false},
      {"403 with an error", reply(403, R"({"error":"joins are closed today"})"),
       "joins are closed today", false},
      {"502 HTML", reply(502, "<html>bad</html>"),
       "the Dunmir service refused to let this computer join (502 Bad Gateway)", false},
      {"599", reply(599, "{}"),
       "the Dunmir service refused to let this computer join (599 <unknown status code>)", false},
      {"error not a string", reply(400, R"({"error":{"why":"x"}})"),
       "the Dunmir service refused to let this computer join (400 Bad Request)", false},
      {"a reply past the bound is not read",
       reply(200, R"({"mac_id":"m","secret":"s","pad":")" + std::string(kMaxReply, 'x') + "\"}"),
       "the Dunmir service sent no mac_id", false},
  };
  for (const Case& c : cases) {
    CloudSetup setup;
    const std::string before =
        read_bytes(setup.data.paths().settings_path) + "tunnel_token = \"old\"\n";
    write_bytes(setup.data.paths().settings_path, before);
    setup.cloud.answer("POST", "/v1/join", c.answer);
    auto r = ensure_joined(setup.state());
    if (c.joined) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().render();
      EXPECT_EQ(*r, c.result) << c.name;
      Settings s = setup.settings();
      EXPECT_EQ(s.cloud.secret, c.result) << c.name;
      EXPECT_TRUE(s.cloud.tunnel_token.empty()) << c.name;
      EXPECT_EQ(current_settings(setup.state()).cloud.secret, c.result) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().render(), c.result) << c.name;
      EXPECT_EQ(read_bytes(setup.data.paths().settings_path), before) << c.name;
    }
    auto sent = setup.cloud.requests();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_FALSE(sent[0].header("authorization")) << c.name;
  }
}

TEST(EnsureJoined, KeepsTheFileAndJoinsOnce) {
  CloudSetup setup(FakeServer::Tls::On, "//");
  // A comment of the human's stays where it was.
  write_bytes(setup.data.paths().settings_path,
              "# my notes\n" + cloud_settings(setup.cloud.url() + "//"));
  std::vector<std::thread> threads;
  std::vector<std::string> secrets(5);
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back(
        [&, i] { secrets[i] = ensure_joined(setup.state()).value_or("<failed>"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : secrets) EXPECT_EQ(s, "secret-1");
  EXPECT_EQ(setup.cloud.count("POST", "/v1/join"), 1u);
  EXPECT_EQ(setup.cloud.requests()[0].path, "/v1/join");
  EXPECT_EQ(read_bytes(setup.data.paths().settings_path).rfind("# my notes\n", 0), 0u);
  // Joined: the next call sends nothing.
  EXPECT_EQ(must(ensure_joined(setup.state())), "secret-1");
  EXPECT_EQ(setup.cloud.requests().size(), 1u);
}

TEST(EnsureJoined, NoReply) {
  CloudSetup setup;
  write_bytes(setup.data.paths().settings_path, cloud_settings(fakes::unreachable_url()));
  auto r = ensure_joined(setup.state());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render().rfind("couldn't reach the Dunmir service: ", 0), 0u)
      << r.error().render();
  write_bytes(setup.data.paths().settings_path, cloud_settings(""));
  r = ensure_joined(setup.state());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render().rfind("couldn't reach the Dunmir service: ", 0), 0u)
      << r.error().render();
}

TEST(Cloud, ServiceUrlAndStatusText) {
  EXPECT_EQ(service_url("https://c.example", "/v1/join"), "https://c.example/v1/join");
  EXPECT_EQ(service_url("https://c.example///", "/v1/join"), "https://c.example/v1/join");
  EXPECT_EQ(service_url("", "/v1/join"), "/v1/join");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace vorlen::cloud
