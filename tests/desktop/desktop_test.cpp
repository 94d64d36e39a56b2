// The desktop shell without a window: the command authority, the command
// router, the event pump, the second instance's address, the tunnel's end,
// and what the program's start-up does before the workers start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/vorlen/vorlen.h"
#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/event_pump.h"
#include "desktop/open.h"
#include "desktop/setup.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/desktop/command_call.h"
#include "tests/fakes/endless_replies.h"
#include "tests/fakes/fake_server.h"
#include "tests/fuzz/shapes.h"

namespace vorlen::desktop {
namespace {

TEST(Authority, NinetySixBuiltInCommandsByGroup) {
  const auto& keys = allowed_commands();
  EXPECT_EQ(keys.size(), 96u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::map<std::string, int> per_group;
  for (auto k : keys) {
    auto bar = k.find('|');
    per_group[std::string(k.substr(7, bar - 7))]++;
  }
  std::map<std::string, int> want = {{"app", 8},     {"event", 4},     {"image", 5}, {"menu", 22},
                                     {"path", 8},    {"resources", 1}, {"tray", 12}, {"updater", 4},
                                     {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_group, want);
}

TEST(Authority, WhoMayCallWhat) {
  CallOrigin main_local{"main", true};
  CallOrigin main_remote{"main", false};
  CallOrigin other_window{"other", true};
  struct Case {
    const char* key;
    CallOrigin origin;
    bool allowed;
  } cases[] = {
      {"plugin:window|title", main_local, true},
      {"plugin:event|listen", main_local, true},
      {"plugin:updater|check", main_local, true},
      {"plugin:window|set_title", main_local, false},
      {"plugin:window|no_such_command", main_local, false},
      {"plugin:app|exit", main_local, false},
      {"plugin:webview|print", main_local, false},
      {"plugin:window|title", main_remote, false},
      {"plugin:window|title", other_window, false},
      {"rpc", main_local, true},
      {"rpc", main_remote, false},
      {"anything_of_our_own", main_local, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_allowed(c.key, c.origin), c.allowed)
        << c.key << " local=" << c.origin.local_page;
  }
  EXPECT_EQ(refusal_text("plugin:window|set_title"),
            "Command plugin:window|set_title not allowed by ACL");
}

using command_test::call;
using command_test::Outcome;

TEST(Commands, SmallCommandsAndArgumentChecks) {
  ::unsetenv("VORLEN_DEMO");
  CommandEnv env;
  EXPECT_EQ(call(env, "demo_prompt", Json::object()).value, Json(nullptr));
  for (const char* blank : {"", "   ", "\t\n"}) {
    ::setenv("VORLEN_DEMO", blank, 1);
    EXPECT_EQ(call(env, "demo_prompt", Json::object()).value, Json(nullptr)) << "'" << blank << "'";
  }
  ::setenv("VORLEN_DEMO", "  build a mill  ", 1);
  EXPECT_EQ(call(env, "demo_prompt", Json::object()).value, Json("  build a mill  "));
  ::unsetenv("VORLEN_DEMO");

  EXPECT_EQ(call(env, "ui_log", Json{{"msg", "hello"}}).value, Json(nullptr));
  EXPECT_TRUE(call(env, "ui_log", Json::object()).error);
  EXPECT_TRUE(call(env, "ui_log", Json{{"msg", 5}}).error);
  EXPECT_TRUE(call(env, "check_update", Json::object()).error);
  EXPECT_TRUE(call(env, "check_update", Json{{"install", "yes"}}).error);

  // Names match exactly.
  for (const char* name : {"RPC", "rpc ", "Ui_log", "nothing"}) {
    EXPECT_EQ(call(env, name, Json::object()).error, unknown_command_text(name)) << name;
  }
  // Without a core state (a second instance) the commands that need it are
  // refused and nothing runs.
  bool revealed = false;
  env.reveal = [&](const std::string&) {
    revealed = true;
    return ok_status();
  };
  EXPECT_TRUE(call(env, "rpc", Json{{"req", {{"op", "snapshot"}}}}).error);
  EXPECT_TRUE(call(env, "reveal_settings", Json::object()).error);
  EXPECT_FALSE(revealed);
}

TEST(Commands, RpcReachesTheDispatcherAndRevealShowsTheSettingsFile) {
  auto root = testing::bridge_temp("desktop");
  CommandEnv env;
  env.core = testing::make_core(root);
  Outcome snap = call(env, "rpc", Json{{"req", {{"op", "snapshot"}}}});
  ASSERT_TRUE(snap.value) << snap.error.value_or("");
  EXPECT_TRUE(snap.value->contains("agents"));
  Outcome bad = call(env, "rpc", Json{{"req", {{"op", "no_such_op"}}}});
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->starts_with("bad request: ")) << *bad.error;
  EXPECT_TRUE(call(env, "rpc", Json::object()).error);

  std::string shown;
  env.reveal = [&](const std::string& p) {
    shown = p;
    return ok_status();
  };
  EXPECT_EQ(call(env, "reveal_settings", Json::object()).value, Json(nullptr));
  EXPECT_EQ(shown, (root / "settings.toml").string());
  env.reveal = [](const std::string&) { return Status(Error("No such file or directory")); };
  EXPECT_EQ(call(env, "reveal_settings", Json::object()).error, "No such file or directory");
}

TEST(Open, BeforeTheWorkersStartQueueItemsLeftRunningEndFailed) {
  auto root = testing::bridge_temp("open");
  auto core = testing::make_core(root);
  {
    // The agent stored the first item's message; the third one it never
    // had.
    auto db = core->lock_db();
    const std::int64_t vorlen = db::insert_vorlen(*db, "Ashford", 0, 0).value();
    const std::int64_t mayor =
        db::insert_agent(*db, vorlen, "mayor", "Mayor", "", "claude-sonnet-4-6", {}, true).value();
    for (const auto& [text, status, position] : {std::tuple{"was running", "running", 1},
                                                 {"waits", "waiting", 2},
                                                 {"never had", "running", 3}}) {
      ASSERT_TRUE(db->execute("INSERT INTO queue(agent_id, text, position, status, created_at) "
                              "VALUES(?, ?, ?, ?, '2026-01-01T00:00:00+00:00')",
                              {mayor, text, position, status})
                      .ok());
    }
    const std::int64_t session = db::current_session(*db, mayor).value();
    ASSERT_TRUE(
        db::insert_message(*db, session, mayor, "user", "human", std::nullopt, "was running", {})
            .ok());
  }
  core->queue_running.store(true);  // no runner: the waiting items stay
  ASSERT_TRUE(program_hooks().start_agent_workers(*core).ok());
  Outcome listed = call(CommandEnv{.core = core}, "rpc", Json{{"req", {{"op", "queue"}}}});
  ASSERT_TRUE(listed.value) << listed.error.value_or("");
  ASSERT_EQ(listed.value->size(), 3u) << listed.value->dump();
  EXPECT_EQ((*listed.value)[0]["status"], "failed");
  EXPECT_EQ((*listed.value)[0]["answer"], "the agent dropped it");
  EXPECT_EQ((*listed.value)[1]["status"], "waiting");
  EXPECT_EQ((*listed.value)[2]["text"], "never had");
  EXPECT_EQ((*listed.value)[2]["status"], "waiting");
  core->clear_agent_slots();
}

TEST(Notice, OnlyA200WithATextIdCounts) {
  struct Case {
    long status;
    const char* body;
    bool kept;
  } cases[] = {
      {200, R"({"id":"n1","title":"Hi","extra":[1]})", true},
      {200, R"({"id":7})", false},
      {200, R"({"title":"no id"})", false},
      {200, "not json", false},
      {204, R"({"id":"n1"})", false},
      {304, R"({"id":"n1"})", false},
  };
  for (const Case& c : cases) {
    Json v = notice_from_reply(c.status, c.body);
    EXPECT_EQ(!v.is_null(), c.kept) << c.status << " " << c.body;
    if (c.kept) {
      EXPECT_EQ(v, Json::parse(c.body));
    }
  }
  // An address that reaches nothing answers null.
  EXPECT_TRUE(fetch_notice("http://127.0.0.1:9").is_null());
}

TEST(Notice, AReplyPastTheBoundShowsNone) {
  fakes::FakeServer server;
  Json notice = {{"id", "n1"}, {"title", "Hi"}};
  auto serve = [&server](fakes::FakeResponse r) {
    server.route("GET", "/v1/notice", [r](const fakes::FakeRequest&) { return r; });
  };
  fakes::FakeResponse whole;
  whole.body = notice.dump();
  serve(whole);
  EXPECT_EQ(fetch_notice(server.base_url()), notice);

  // Just within the bound it is read; one byte past it, or without end,
  // none is shown and the reading stops at the bound.
  std::string padding(kMaxNoticeReply - whole.body.size() - 10, 'x');
  notice["text"] = padding;
  whole.body = notice.dump();
  ASSERT_EQ(whole.body.size(), kMaxNoticeReply);
  serve(whole);
  EXPECT_EQ(fetch_notice(server.base_url()), notice);
  notice["text"] = padding + "x";
  whole.body = notice.dump();
  serve(whole);
  EXPECT_TRUE(fetch_notice(server.base_url()).is_null());
  serve(fakes::endless::stream_of("application/json", R"({"id":"n1","text":")",
                                  [](std::size_t) { return std::string(1024, 'x'); }));
  EXPECT_TRUE(fetch_notice(server.base_url()).is_null());
}

TEST(Notice, FuzzedRepliesGiveANoticeOrNone) {
  std::vector<std::string> bodies;
  for (const std::string& shape : fuzz::deep_and_wide()) {
    bodies.push_back(shape);
    bodies.push_back(R"({"id":"n","title":)" + shape + "}");
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) bodies.push_back(fuzz::bracket_noise(rng, 1 + i * 5));
  for (const std::string& body : bodies) {
    Json v = notice_from_reply(200, body);
    EXPECT_TRUE(v.is_null() || v["id"].is_string()) << body.substr(0, 80);
  }
}

TEST(EventPump, ForwardsInOrderAndTurnsALagIntoOneReloaded) {
  BroadcastSender<Event> sender(8);
  auto rx = sender.subscribe();
  for (int i = 0; i < 12; ++i) sender.send(rpc::notice_event(std::to_string(i)));
  std::vector<std::string> got;
  CancelToken cancel;
  std::thread pump(forward_events_to_webview,
                   std::function<void(const std::string&)>([&](const std::string& p) {
                     got.push_back(p);
                     if (got.size() == 9) cancel.cancel();
                   }),
                   std::move(rx), cancel);
  pump.join();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], R"({"type":"reloaded"})");
  EXPECT_EQ(got[1], R"({"type":"notice","text":"4"})");
  EXPECT_EQ(got[8], R"({"type":"notice","text":"11"})");
}

TEST(EventPump, EndsWhenTheBroadcastCloses) {
  std::optional<BroadcastSender<Event>> sender(std::in_place, 8);
  auto rx = sender->subscribe();
  sender->send(rpc::devices_event());
  sender.reset();
  std::vector<std::string> got;
  forward_events_to_webview([&](const std::string& p) { got.push_back(p); }, std::move(rx));
  EXPECT_EQ(got, std::vector<std::string>{R"({"type":"devices"})"});
}

TEST(SecondInstance, WindowGoesToTheOtherBridgeOrAnErrorPage) {
  EXPECT_EQ(already_running_address({4242, 7777}), "http://127.0.0.1:7777/?client=1");
  EXPECT_EQ(already_running_address({4242, std::nullopt}),
            "data:text/html,<body style='background:%23161512;color:%23ddd3bb;font:16px "
            "Georgia;padding:40px'>Dunmir%20is%20already%20running%20this%20village%20(pid%204242)"
            ". Close it and open Dunmir again.</body>");
  EXPECT_EQ(already_running_address({std::nullopt, std::nullopt}),
            "data:text/html,<body style='background:%23161512;color:%23ddd3bb;font:16px "
            "Georgia;padding:40px'>Dunmir%20is%20already%20running%20this%20village"
            ". Close it and open Dunmir again.</body>");
}

TEST(KillTunnelTree, EndsTheChildsGroupOnceAndStartsNothingWithoutOne) {
  tunnel_child_pid = 0;
  kill_tunnel_tree();  // nothing to do

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    pause();
    _exit(0);
  }
  setpgid(child, child);
  tunnel_child_pid = static_cast<std::uint32_t>(child);
  kill_tunnel_tree();
  EXPECT_EQ(tunnel_child_pid.load(), 0u);
  kill_tunnel_tree();  // the second call finds 0
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace vorlen::desktop
