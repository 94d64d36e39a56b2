// The update check, the download and the commands against a loopback TLS
// stand-in of the maker's update service (the test authority), with a key
// pair and signatures made at test time by minisign.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/base/json.h"
#include "desktop/setup.h"
#include "desktop/update_commands.h"
#include "desktop/updater.h"
#include "tests/base/need_program.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/desktop/command_call.h"
#include "tests/desktop/minisign_fixture.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/test_ca.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen::desktop {
namespace {

namespace fs = std::filesystem;
using command_test::call;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeServer;
using vorlen::testing::ScopedEnv;
using vorlen::testing::TempFolder;

const std::string kTemplatePath = "/v1/updates/{{target}}/{{arch}}/{{current_version}}";

std::string check_path() { return "/v1/updates/linux/" + this_target().arch + "/0.2.8"; }

// The key pair, the update file and its signature, made once.
class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    if (vorlen::test_support::find_program("minisign").empty()) return;  // each case says so
    keys_ = new vorlen::testing::MinisignKeys(
        vorlen::testing::make_minisign_keys(folder_->path(), "maker"));
    file_ = new std::string();
    for (int i = 0; i < 5000; ++i) *file_ += "dunmir-0.2.9 piece " + std::to_string(i) + "\n";
    fs::path f = folder_->path() / "dunmir-0.2.9.deb";
    std::ofstream(f, std::ios::binary) << *file_;
    signature_ = new std::string(vorlen::testing::minisign_sign(*keys_, f, false, "version:0.2.9"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete file_;
    delete signature_;
    delete folder_;
  }

  void SetUp() override {
    vorlen::test_support::need_program("minisign", "minisign");
    server_.route("GET", "/files/dunmir-0.2.9.deb", [](const FakeRequest&) {
      FakeResponse r;
      r.content_type = "application/octet-stream";
      r.body = *file_;
      return r;
    });
  }

  // An answer announcing `version` with the real file and signature.
  Json release(const std::string& version) const {
    return Json{{"version", version},
                {"notes", "Mills grind faster."},
                {"pub_date", "2025-03-04T09:15:02Z"},
                {"url", server_.base_url() + "/files/dunmir-0.2.9.deb"},
                {"signature", *signature_}};
  }

  void answer(int status, std::string body) {
    server_.route("GET", check_path(), [status, body](const FakeRequest&) {
      FakeResponse r;
      r.status = status;
      r.body = body;
      return r;
    });
  }

  static UpdaterSettings settings(const std::vector<std::string>& endpoints,
                                  Json extra = Json::object()) {
    Json entry = extra;
    entry["endpoints"] = endpoints;
    entry["pubkey"] = keys_->pubkey_b64;
    auto s = read_updater_settings(json_text(entry));
    EXPECT_TRUE(s) << s.error().render();
    return s.value_or(UpdaterSettings{});
  }

  Updater updater(HttpHeaders headers = {}, std::vector<std::string> endpoints = {}) const {
    if (endpoints.empty()) endpoints = {server_.base_url() + kTemplatePath};
    UpdaterOptions o;
    o.headers = std::move(headers);
    o.ca_file = fakes::test_ca().ca_file;
    auto u = Updater::make(settings(endpoints), std::move(o));
    EXPECT_TRUE(u);
    return std::move(u).value();
  }

  // The command environment of a program whose update service is the fake.
  CommandEnv env() const {
    CommandEnv e;
    e.updates = std::make_shared<desktop::UpdateService>(
        read_updater_settings(json_text(Json{{"endpoints", {server_.base_url() + kTemplatePath}},
                                             {"pubkey", keys_->pubkey_b64}})),
        fakes::test_ca().ca_file);
    return e;
  }

  std::optional<std::string> count_header() const {
    auto seen = server_.requests();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->path == check_path()) return it->header("X-Dunmir-Count");
    }
    ADD_FAILURE() << "the check was never asked";
    return std::nullopt;
  }

  FakeServer server_{FakeServer::Tls::On};
  static TempFolder* folder_;
  static vorlen::testing::MinisignKeys* keys_;
  static std::string* file_;
  static std::string* signature_;
};
TempFolder* UpdateCheck::folder_ = nullptr;
vorlen::testing::MinisignKeys* UpdateCheck::keys_ = nullptr;
std::string* UpdateCheck::file_ = nullptr;
std::string* UpdateCheck::signature_ = nullptr;

TEST_F(UpdateCheck, WhatTheCheckAnswers) {
  std::string arch = this_target().arch;
  Json wrong_platform = release("0.2.9");
  wrong_platform["platforms"] = {{"windows-x86_64", {{"url", "https://h/f"}, {"signature", "s"}}}};
  Json right_platform = release("0.2.9");
  right_platform.erase("url");
  right_platform["platforms"] = {
      {"linux-" + arch, {{"url", "https://mirror.example/linux.deb"}, {"signature", "s"}}},
      {"windows-x86_64", {{"url", "https://h/f"}, {"signature", "s"}}}};
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<std::string> version;  // the update offered
    std::string error;                   // when the check fails
  } cases[] = {
      {"204", 204, "", std::nullopt, ""},
      {"newer", 200, json_text(release("0.2.9")), "0.2.9", ""},
      {"newer with a v", 200, json_text(release("v0.2.9")), "0.2.9", ""},
      {"the running version", 200, json_text(release("0.2.8")), std::nullopt, ""},
      {"a pre-release of the running version", 200, json_text(release("0.2.8-beta.1")),
       std::nullopt, ""},
      {"a pre-release of the next", 200, json_text(release("0.2.9-beta.1")), "0.2.9-beta.1", ""},
      {"older", 200, json_text(release("0.1.0")), std::nullopt, ""},
      {"this platform's record", 201, json_text(right_platform), "0.2.9", ""},
      {"no record for this platform", 200, json_text(wrong_platform), std::nullopt,
       "None of the fallback platforms `[\"linux-" + arch +
           "\"]` were found in the response `platforms` object"},
      {"not found", 404, "{}", std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"no version", 200, R"({"url":"https://h/f","signature":"s"})", std::nullopt,
       "missing field `version`"},
      {"not JSON", 200, "<html>", std::nullopt,
       "the update service's answer is not JSON: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.status, c.body);
    std::size_t before = server_.request_count();
    auto r = updater().check();
    ASSERT_EQ(server_.request_count(), before + 1);
    FakeRequest seen = server_.requests().back();
    EXPECT_EQ(seen.path, check_path());
    EXPECT_EQ(seen.header("Accept"), "application/json");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().render();
    if (!c.version) {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, *c.version);
    EXPECT_EQ((*r)->current_version, "0.2.8");
    if (std::string(c.what) == "this platform's record") {
      EXPECT_EQ((*r)->download_url, "https://mirror.example/linux.deb");
    } else {
      EXPECT_EQ((*r)->download_url, server_.base_url() + "/files/dunmir-0.2.9.deb");
      EXPECT_EQ((*r)->notes, "Mills grind faster.");
      EXPECT_EQ((*r)->pub_date, "2025-03-04T09:15:02Z");
    }
  }
}

TEST_F(UpdateCheck, TheEndpointLoop) {
  const std::string second = "/second" + kTemplatePath;
  const std::string second_path = "/second" + check_path();
  auto route_second = [&](int status, std::string body) {
    server_.route("GET", second_path, [status, body](const FakeRequest&) {
      FakeResponse r;
      r.status = status;
      r.body = body;
      return r;
    });
  };
  auto asked_second = [&] {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == second_path;
    return n;
  };
  std::vector<std::string> both = {server_.base_url() + kTemplatePath, server_.base_url() + second};

  // Unreachable, then a server error, then a release: the release counts.
  answer(500, "{}");
  route_second(200, json_text(release("0.2.9")));
  auto r = updater({}, {fakes::unreachable_url(true) + kTemplatePath,
                        server_.base_url() + kTemplatePath, server_.base_url() + second})
               .check();
  ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().render());
  EXPECT_EQ((*r)->version, "0.2.9");

  // A reader's error is remembered only until a later endpoint answers well.
  answer(200, R"({"url":"https://h/f","signature":"s"})");
  r = updater({}, both).check();
  ASSERT_TRUE(r && *r);

  // A 204 ends the round at once.
  answer(204, "");
  std::size_t before = asked_second();
  r = updater({}, both).check();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(asked_second(), before);

  // So does an answer that is not JSON, with its failure.
  answer(200, "not json");
  r = updater({}, both).check();
  ASSERT_FALSE(r);
  EXPECT_EQ(asked_second(), before);

  // Nothing but unreachable endpoints: the client's own error.
  r = updater({}, {fakes::unreachable_url(true) + kTemplatePath}).check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render(), "Could not fetch a valid release JSON from the remote");

  // An address nobody's authority vouches for is a failed request too.
  FakeServer stranger(FakeServer::Tls::On);
  UpdaterOptions o;  // the system's store: the test authority is unknown to it
  auto u = Updater::make(settings({stranger.base_url() + kTemplatePath}), o);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->check());
  EXPECT_EQ(stranger.request_count(), 0u);
  // Unless the settings say certificates are not verified.
  stranger.route("GET", check_path(), [](const FakeRequest&) {
    FakeResponse r;
    r.status = 204;
    return r;
  });
  auto trusting = Updater::make(
      settings({stranger.base_url() + kTemplatePath}, Json{{"dangerousAcceptInvalidCerts", true}}),
      o);
  ASSERT_TRUE(trusting);
  auto none = trusting->check();
  ASSERT_TRUE(none) << none.error().render();
  EXPECT_FALSE(*none);
  EXPECT_EQ(stranger.request_count(), 1u);
}

TEST_F(UpdateCheck, HeadersAndAnswerBound) {
  answer(200, json_text(release("0.2.9")));
  auto r = updater({{"accept", "application/vnd.dunmir+json"}, {"X-Extra", "1"}}).check();
  ASSERT_TRUE(r);
  FakeRequest seen = server_.requests().back();
  EXPECT_EQ(seen.header("Accept"), "application/vnd.dunmir+json");
  EXPECT_EQ(seen.header("X-Extra"), "1");

  // A header that cannot be sent as it is fails the check.
  EXPECT_FALSE(updater({{"X-Bad", "a\r\nInjected: 1"}}).check());

  Json big = release("0.2.9");
  big["notes"] = std::string(4096, 'n');
  answer(200, json_text(big));
  UpdaterOptions o;
  o.ca_file = fakes::test_ca().ca_file;
  o.max_answer = 1024;
  auto small = Updater::make(settings({server_.base_url() + kTemplatePath}), o);
  ASSERT_TRUE(small);
  auto refused = small->check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "the update service's answer is larger than 1024 bytes");
}

TEST_F(UpdateCheck, DownloadReportsProgressAndProvesTheFile) {
  answer(200, json_text(release("0.2.9")));
  Updater up = updater();
  auto found = up.check();
  ASSERT_TRUE(found && *found);
  std::size_t received = 0;
  std::optional<std::uint64_t> total;
  int finished = 0;
  auto bytes = up.download(
      **found,
      [&](std::size_t piece, std::optional<std::uint64_t> t) {
        EXPECT_EQ(finished, 0);
        received += piece;
        total = t;
      },
      [&] { ++finished; });
  ASSERT_TRUE(bytes) << bytes.error().render();
  EXPECT_EQ(*bytes, *file_);
  EXPECT_EQ(received, file_->size());
  EXPECT_EQ(total, file_->size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(server_.requests().back().header("Accept"), "application/octet-stream");

  auto install = up.install(**found, *bytes);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().render(),
            "Dunmir is updated by the system's package manager on Linux; install 0.2.9 with it");
}

TEST_F(UpdateCheck, DownloadFailures) {
  answer(200, json_text(release("0.2.9")));
  Updater up = updater();
  UpdateRecord u = **up.check();
  auto serve = [&](int status, std::string body) {
    server_.route("GET", "/files/dunmir-0.2.9.deb", [status, body](const FakeRequest&) {
      FakeResponse r;
      r.status = status;
      r.content_type = "application/octet-stream";
      r.body = body;
      return r;
    });
  };
  std::string changed = *file_;
  changed[100] ^= 0x20;
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"one byte changed", 200, changed, "The signature verification failed"},
      {"not found", 404, "gone", "Download request failed with status: 404 Not Found"},
      {"a status without a reason", 599, "",
       "Download request failed with status: 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    serve(c.status, c.body);
    int finished = 0;
    auto r = up.download(u, nullptr, [&] { ++finished; });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().render(), c.error) << c.what;
    EXPECT_EQ(finished, 0) << c.what;
  }

  // Announced for another version than the one it was signed for.
  serve(200, *file_);
  UpdateRecord other = u;
  other.version = "0.3.0";
  auto r = up.download(other, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().render(),
      "The update was signed for version 0.2.9 but the update endpoint announced version 0.3.0. "
      "The endpoint response may have been tampered with to force installing a different release.");

  // A file over the bound is refused, whether its length is announced or not.
  UpdaterOptions o;
  o.ca_file = fakes::test_ca().ca_file;
  o.max_file = 4096;
  auto small = Updater::make(settings({server_.base_url() + kTemplatePath}), o);
  ASSERT_TRUE(small);
  std::size_t received = 0;
  r = small->download(
      u, [&](std::size_t piece, auto) { received += piece; }, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "the update file is larger than 4096 bytes; it was not downloaded");
  server_.route("GET", "/files/dunmir-0.2.9.deb", [](const FakeRequest&) {
    FakeResponse resp;
    resp.content_type = "application/octet-stream";
    for (int i = 0; i < 10; ++i) resp.chunks.push_back(std::string(1000, 'x'));
    return resp;
  });
  received = 0;
  r = small->download(
      u, [&](std::size_t piece, auto) { received += piece; }, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "the update file is larger than 4096 bytes; it was not downloaded");
  EXPECT_LE(received, 4096u);
}

// ---- The commands ----

TEST_F(UpdateCheck, CheckUpdateCountsUnlessTheSettingSaysNo) {
  answer(200, json_text(release("0.2.9")));
  // With the settlement open, its settings decide.
  for (bool count : {true, false}) {
    auto root = vorlen::testing::bridge_temp("count");
    std::ofstream(root / "settings.toml") << "usage_count = " << (count ? "true" : "false") << "\n";
    CommandEnv e = env();
    e.core = vorlen::testing::make_core(root);
    auto out = call(e, "check_update", Json{{"install", false}});
    ASSERT_TRUE(out.value) << out.error.value_or("");
    EXPECT_EQ(*out.value, "0.2.9");
    EXPECT_EQ(count_header(), count ? std::nullopt : std::optional<std::string>("no")) << count;
  }

  // Without it (another instance holds the settlement), the data folder's file.
  TempFolder home;
  ScopedEnv vorlen_home("VORLEN_HOME", home.path().string());
  struct Case {
    const char* file;  // null: no file
    bool counted;
  } cases[] = {
      {"usage_count = false\n", false},
      {"# mine\nusage_count = false\n[phone]\nport = 1\nmystery = [1, 2]\n", false},
      {"usage_count = true\n", true},
      {"usage_count = \"no\"\n", true},
      {"[phone]\nusage_count = false\n", true},
      {"usage_count = false\n[[[", true},
      {"", true},
      {nullptr, true},
  };
  for (const Case& c : cases) {
    fs::remove(home.path() / "settings.toml");
    if (c.file) std::ofstream(home.path() / "settings.toml") << c.file;
    auto out = call(env(), "check_update", Json{{"install", false}});
    ASSERT_TRUE(out.value) << out.error.value_or("");
    EXPECT_EQ(count_header(), c.counted ? std::nullopt : std::optional<std::string>("no"))
        << (c.file ? c.file : "(no file)");
  }
  // No data folder at all: counted.
  std::ofstream(home.path() / "a-file") << "x";
  ScopedEnv nowhere("VORLEN_HOME", (home.path() / "a-file" / "below").string());
  auto out = call(env(), "check_update", Json{{"install", false}});
  ASSERT_TRUE(out.value) << out.error.value_or("");
  EXPECT_EQ(count_header(), std::nullopt);
}

TEST_F(UpdateCheck, InstallingOnLinuxLeavesTheProgramAndTheTunnelAlone) {
  TempFolder home;
  ScopedEnv vorlen_home("VORLEN_HOME", home.path().string());
  // A stand-in tunnel: a child in a group of its own.
  pid_t tunnel = fork();
  ASSERT_GE(tunnel, 0);
  if (tunnel == 0) {
    setpgid(0, 0);
    pause();
    _exit(0);
  }
  setpgid(tunnel, tunnel);
  tunnel_child_pid = static_cast<std::uint32_t>(tunnel);

  int restarts = 0;
  CommandEnv e = env();
  e.restart = [&] { ++restarts; };
  answer(200, json_text(release("0.2.9")));
  auto out = call(e, "check_update", Json{{"install", true}});
  EXPECT_EQ(out.error,
            "Dunmir is updated by the system's package manager on Linux; install 0.2.9 with it");
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(tunnel_child_pid.load(), static_cast<std::uint32_t>(tunnel));
  EXPECT_EQ(waitpid(tunnel, nullptr, WNOHANG), 0);  // still running
  EXPECT_EQ(fs::directory_iterator(home.path()) == fs::directory_iterator(),
            false);  // the data folder

  // A tampered download fails before the install, with its own text.
  server_.route("GET", "/files/dunmir-0.2.9.deb", [](const FakeRequest&) {
    FakeResponse r;
    r.body = "something else";
    return r;
  });
  out = call(e, "check_update", Json{{"install", true}});
  EXPECT_EQ(out.error, "The signature verification failed");

  // Nothing newer: null, and nothing else happens.
  answer(204, "");
  out = call(e, "check_update", Json{{"install", true}});
  EXPECT_EQ(out.value, Json(nullptr));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(tunnel_child_pid.load(), static_cast<std::uint32_t>(tunnel));

  // A failed check reaches the page as its text.
  answer(404, "");
  out = call(e, "check_update", Json{{"install", false}});
  EXPECT_EQ(out.error, "Could not fetch a valid release JSON from the remote");

  tunnel_child_pid = 0;
  kill(-tunnel, SIGKILL);
  waitpid(tunnel, nullptr, 0);
}

TEST_F(UpdateCheck, ThePagesUpdaterCommands) {
  TempFolder home;
  ScopedEnv vorlen_home("VORLEN_HOME", home.path().string());
  CommandEnv e = env();
  const std::string linux_text =
      "Dunmir is updated by the system's package manager on Linux; install 0.2.9 with it";

  answer(204, "");
  EXPECT_EQ(call(e, "plugin:updater|check", Json::object()).value, Json(nullptr));

  answer(200, json_text(release("0.2.9")));
  auto checked = call(e, "plugin:updater|check", Json{{"headers", {{"X-Page", "1"}}}});
  ASSERT_TRUE(checked.value) << checked.error.value_or("");
  EXPECT_EQ((*checked.value)["version"], "0.2.9");
  EXPECT_EQ((*checked.value)["current_version"], "0.2.8");
  EXPECT_EQ((*checked.value)["notes"], "Mills grind faster.");
  EXPECT_EQ((*checked.value)["raw_json"], release("0.2.9"));
  EXPECT_EQ(server_.requests().back().header("X-Page"), "1");
  EXPECT_EQ(server_.requests().back().header("X-Dunmir-Count"), std::nullopt);
  Json id = (*checked.value)["id"];

  struct Case {
    const char* command;
    Json args;
    std::optional<Json> value;
    std::string error;
  } cases[] = {
      {"plugin:updater|install",
       {{"id", id}},
       std::nullopt,
       "the update 0.2.9 has not been downloaded"},
      {"plugin:updater|download", {{"id", id}}, Json(nullptr), ""},
      {"plugin:updater|install", {{"id", id}}, std::nullopt, linux_text},
      {"plugin:updater|download_and_install", {{"id", id}}, std::nullopt, linux_text},
      {"plugin:updater|download", {{"id", 999}}, std::nullopt, "no checked update has the id 999"},
      {"plugin:updater|download", Json::object(), std::nullopt,
       "invalid args `id` for command `download`: command download missing required key id"},
      {"plugin:updater|install",
       {{"id", "1"}},
       std::nullopt,
       "invalid args `id` for command `install`: expected an integer"},
      {"plugin:updater|check",
       {{"headers", {{"X-Page", 1}}}},
       std::nullopt,
       "invalid args `headers` for command `check`: expected a map of texts"},
      {"plugin:updater|nothing", Json::object(), std::nullopt,
       "command plugin:updater|nothing not found"},
  };
  for (const Case& c : cases) {
    auto out = call(e, c.command, c.args);
    if (c.value) {
      EXPECT_EQ(out.value, c.value) << c.command << " " << out.error.value_or("");
    } else {
      EXPECT_EQ(out.error, c.error) << c.command;
    }
  }
  // The download was asked with the check's own headers.
  EXPECT_EQ(server_.requests().back().header("X-Page"), "1");
}

}  // namespace
}  // namespace vorlen::desktop
