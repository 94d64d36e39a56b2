// The real program without a window, on a data folder that existed before
// its first start: the folder and the database files are the owner's alone
// once it runs, and after a clean stop the database file alone, copied
// without its log, holds the settlement. Messages answered ok survive a
// stop, clean or not, and a stop leaves none of the program's children
// running, not even a helper that left its group. An errand cut off by a
// stop leaves every chat it touched usable. A load, a restore (staged or
// being applied) and a merge's copy of files cut by a kill leave one whole
// village, the person's files where their village reaches them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/bridge/bridge.h"
#include "core/db/persons_villages.h"
#include "core/db/petitions.h"
#include "core/db/sqlite.h"
#include "core/providers/blocks.h"
#include "tests/base/proc_stat.h"
#include "tests/desktop/bridge_call.h"
#include "tests/desktop/program_runner.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/fakes/cloudflared_standin.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/openai_fake.h"
#include "tests/fakes/tool_pairing.h"
#include "tests/fakes/ws_client.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777u) : 0u;
}

using fakes::free_port;

using test_support::Program;

TEST(Program, PrivateDataAndAFoldedDatabaseAfterACleanStop) {
  testing::TempFolder tmp;
  fs::path home = tmp.path() / "Vorlen";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0755);  // as a folder made by hand before the first start
  std::ofstream(home / "settings.toml") << "[phone]\nport = " << free_port() << "\n";

  Program program(home);
  std::string address = program.first_line(std::chrono::seconds(60));
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << "no address: " << address;

  EXPECT_EQ(mode_of(home), 0700u);
  for (const char* name : {"vorlen.sqlite", "vorlen.sqlite-wal", "vorlen.sqlite-shm"}) {
    EXPECT_EQ(mode_of(home / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(home / "backups"), 0700u);
  for (const auto& e : fs::directory_iterator(home / "backups"))
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();

  EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
  fs::copy_file(home / "vorlen.sqlite", tmp.path() / "alone.sqlite");
  auto copy = db::Connection::open((tmp.path() / "alone.sqlite").string());
  ASSERT_TRUE(copy.ok()) << copy.error().render();
  auto settlements = copy->query_value<std::int64_t>("SELECT count(*) FROM vorlens");
  ASSERT_TRUE(settlements.ok()) << "the file alone has no settlement table: "
                                << settlements.error().render();
  EXPECT_EQ(*settlements, 1);
}

using test_support::call;
using test_support::connect_to;

// Strangers from two loopback addresses open more connections than the
// program may hold descriptors, each sending half a request's head and
// nothing more, beside strangers' sockets that wait to sign in and never do.
// The program keeps only its bounds of them, which leave room under a small
// limit too, and stays at rest (it retried failed accepts at once, spinning
// more than a core, and served no one until they timed out), and a new page
// signs in and has its projects listed at once.
TEST(Program, HalfOpenHeadsBeyondItsDescriptorsNeverKeepANewPageOut) {
  struct Case {
    const char* name;
    rlim_t limit;            // the program's descriptors
    std::size_t waiting;     // strangers' sockets waiting to sign in
    std::size_t half_heads;  // connections that send half a head
  } cases[] = {
      {"more heads than descriptors", 512, 0, 1500},
      // The strangers waiting to sign in and the heads' line together once
      // filled a limit of 300: nobody was let go for a newcomer.
      {"strangers waiting to sign in under a small limit", 300, 100, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder tmp;
    fs::path home = tmp.path() / "Vorlen";
    fs::create_directories(home);
    const std::uint16_t port = free_port();
    std::ofstream(home / "settings.toml") << "[phone]\nport = " << port << "\n";
    ASSERT_TRUE(fakes::allow_descriptors(c.waiting + c.half_heads + 256));
    Program program(home, {}, c.limit);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    {
      auto ws = connect_to(port);  // the program is serving before the strangers come
      ASSERT_TRUE(ws);
      EXPECT_TRUE(call(*ws, 1, Json{{"op", "projects"}}).contains("ok"));
    }
    const long at_rest = fakes::open_descriptors(program.pid);
    ASSERT_GT(at_rest, 0);

    fakes::HalfOpen strangers;
    ASSERT_TRUE(strangers.open(port,
                               "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nX-Forwarded-For: 203.0.113.9\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                   "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                               c.waiting));
    ASSERT_TRUE(strangers.open(port, "GET / HTTP/1.1\r\nHost: x\r\n", c.half_heads));
    const std::size_t kept = bridge::kMaxUnfinishedRequests + bridge::kMaxWaitingStrangers;
    EXPECT_TRUE(strangers.wait_until_kept(kept, std::chrono::seconds(60)))
        << strangers.size() - strangers.closed() << " of " << strangers.size() << " are kept open";
    const long bound = at_rest + static_cast<long>(kept) + 16;
    auto until = Clock::now() + std::chrono::seconds(60);
    while (fakes::open_descriptors(program.pid) > bound && Clock::now() < until) {
      ::usleep(20000);
    }
    EXPECT_LE(fakes::open_descriptors(program.pid), bound);

    const double cpu = fakes::cpu_seconds(program.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(fakes::cpu_seconds(program.pid) - cpu, 0.5) << "seconds of processor time in 2 s";

    auto page = connect_to(port);
    ASSERT_TRUE(page) << "a new page was not let in";
    EXPECT_TRUE(call(*page, 2, Json{{"op", "projects"}}).contains("ok"));
  }
}

// A desktop starts programs with a soft limit of 1,024 descriptors and lets
// them raise it: the program raises its own as far as the hard limit
// allows, so that strangers' sockets don't use up what its pages need.
TEST(Program, RaisesItsSoftLimitOfOpenFilesAtStart) {
  testing::TempFolder tmp;
  fs::path home = tmp.path() / "Vorlen";
  fs::create_directories(home);
  std::ofstream(home / "settings.toml") << "[phone]\nport = " << free_port() << "\n";
  ASSERT_TRUE(fakes::allow_descriptors(4096));
  Program program(home, {}, 1024, 4096);
  ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
  std::ifstream limits("/proc/" + std::to_string(program.pid) + "/limits");
  std::string line;
  std::string open_files;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) open_files = line;
  }
  std::istringstream fields(open_files.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096") << open_files;
  EXPECT_EQ(hard, "4096") << open_files;
}

// The human's messages in the conversations, as stored, and how many are
// still kept for their turns; read beside the running program.
std::pair<std::vector<std::string>, std::int64_t> conversation(const fs::path& home) {
  db::OpenOptions read_only;
  read_only.read_only = true;
  read_only.create = false;
  auto c = db::Connection::open((home / "vorlen.sqlite").string(), read_only);
  if (!c) return {{}, -1};
  (void)c->busy_timeout(5000);
  std::vector<std::string> texts;
  auto rows =
      c->query_all("SELECT text FROM messages WHERE role='user' AND kind='human' ORDER BY id");
  if (rows) {
    for (const auto& r : *rows) texts.push_back(r.get<std::string>(0).value_or(""));
  }
  auto kept = c->query_value<std::int64_t>("SELECT count(*) FROM pending_says");
  return {texts, kept ? *kept : -1};
}

TEST(Program, SaysAnsweredBeforeAStopReachTheConversationOnceAndInOrder) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    testing::TempFolder tmp;
    fs::path home = tmp.path() / "Vorlen";
    fs::create_directories(home);
    std::uint16_t port = free_port();
    std::ofstream(home / "settings.toml") << "[phone]\nport = " << port << "\n";

    std::vector<std::string> said;
    {
      // Turns far slower than the says: when the stop comes, nearly every
      // message still waits for the Mayor.
      Program program(home, {"VORLEN_REHEARSAL_PAUSE_MS=5000"});
      ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      auto ws = connect_to(port);
      ASSERT_TRUE(ws);
      for (int i = 1; i <= 30; ++i) {
        std::string text = "note " + std::to_string(100 + i);
        Json answer = call(*ws, i, Json{{"op", "say"}, {"text", text}});
        ASSERT_TRUE(answer.contains("ok")) << answer;
        said.push_back(text);
      }
      // Right after the last answer.
      EXPECT_EQ(program.stop(std::chrono::seconds(30), sig), sig == SIGTERM ? 0 : 128 + SIGKILL);
    }

    Program again(home, {"VORLEN_REHEARSAL_PAUSE_MS=0"});
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto until = Clock::now() + std::chrono::seconds(90);
    auto [texts, kept] = conversation(home);
    while ((texts.size() < said.size() || kept != 0) && Clock::now() < until) {
      ::usleep(100000);
      std::tie(texts, kept) = conversation(home);
    }
    EXPECT_EQ(texts, said);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// Every process below `root`, by the parent ids in /proc.
std::vector<int> descendants(int root) {
  std::vector<std::pair<int, int>> procs;  // pid, ppid
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    // A process that ends meanwhile is left out.
    if (auto stat = test_support::read_proc_stat(pid)) procs.emplace_back(pid, stat->ppid);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : procs) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

TEST(Program, AStopLeavesNoneOfItsChildrenRunning) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    testing::TempFolder tmp;
    fs::path home = tmp.path() / "Vorlen";
    fs::create_directories(home);
    std::uint16_t port = free_port();
    std::ofstream(home / "settings.toml")
        << "[phone]\nport = " << port << "\n\n[cloud]\ntunnel_token = \"tunnel-token\"\n";
    // The tunnel client, which stays until it is ended.
    fakes::CloudflaredStandin tunnel(tmp.path() / "bin");
    tunnel.behave("stay");
    // A coding-agent program whose turn never ends by itself.
    fs::path claude = tmp.path() / "cli" / "claude";
    fs::create_directories(claude.parent_path());
    fs::create_symlink(VORLEN_FAKE_CLI, claude);
    // It starts a helper that leaves its group, as `setsid` does.
    std::ofstream(claude.string() + ".plan.json")
        << R"({"-p": [{"detach": true}, {"hang": true}]})";

    Program program(home,
                    {"PATH=" + (tmp.path() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
                     "VORLEN_CLAUDE=" + claude.string()});
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(port);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(
        call(*ws, 1, Json{{"op", "update_agent"}, {"agent_id", 1}, {"model", "claude-code:sonnet"}})
            .contains("ok"));
    ASSERT_TRUE(call(*ws, 2, Json{{"op", "say"}, {"text", "work on it"}}).contains("ok"));

    // Both running: the tunnel client with its own child, and the program.
    auto until = Clock::now() + std::chrono::seconds(30);
    auto started = [&] {
      std::ifstream f(claude.string() + ".calls.jsonl");
      std::string calls((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return !tunnel.calls().empty() && calls.find("\"detached\"") != std::string::npos;
    };
    while (!started() && Clock::now() < until) ::usleep(50000);
    ASSERT_TRUE(started());
    ::usleep(300000);  // the tunnel client's own child (its sleep) is on its way
    std::vector<int> children = descendants(program.pid);
    ASSERT_GE(children.size(), 2u);
    ASSERT_TRUE(fakes::process_alive(tunnel.calls().front().pid));

    EXPECT_EQ(program.stop(std::chrono::seconds(30), sig), 0);
    ::usleep(200000);
    for (int pid : children)
      EXPECT_FALSE(fakes::process_alive(pid)) << "process " << pid << " runs on";
  }
}

// ---- Errands cut off by a stop ----

// A stand-in of a model API (Anthropic's Messages or OpenAI's chat
// completions) that refuses a history with a tool call left unanswered, as
// the services do, and answers each agent by its part in one errand: the
// Mayor sends to @newswatch, then asks @typewriter; before the stop, the two
// neighbours' calls hang.
struct ErrandModel {
  bool openai;
  fakes::FakeServer server;
  std::mutex m;
  bool slow = true;
  std::string slow_only;             // the one agent whose calls hang, when not empty
  std::vector<std::string> refused;  // the 400s given
  std::vector<std::pair<std::string, Json>> calls;          // agent, last message; after the stop
  std::vector<std::pair<std::string, std::string>> bodies;  // agent, request body; every call
  // While set, @typewriter's calls wait until the test lets them go.
  bool typewriter_held = false;
  // What the Mayor's shell call runs when told "run the command".
  std::string command;
  std::condition_variable let_go;

  explicit ErrandModel(bool openai) : openai(openai) {
    server.route("POST", openai ? "/v1/chat/completions" : "/v1/messages",
                 [this](const fakes::FakeRequest& r) { return answer(r); });
  }
  ~ErrandModel() { release_typewriter(); }

  void release_typewriter() {
    {
      std::lock_guard<std::mutex> hold(m);
      typewriter_held = false;
    }
    let_go.notify_all();
  }

  std::string settings() const {
    std::string section = openai ? "openai" : "anthropic";
    std::string url = server.base_url() + (openai ? "/v1" : "");
    return "[" + section + "]\napi_key = \"sk-test\"\nbase_url = \"" + url + "\"\n";
  }
  std::string model() const { return openai ? "gpt-5" : "claude-sonnet-4-6"; }

  static std::string agent_of(const std::string& body) {
    for (const char* who : {"MAYOR", "NEWSWATCH", "TYPEWRITER"}) {
      if (body.find(std::string("You are ") + who + ",") != std::string::npos) return who;
    }
    return "?";
  }

  fakes::FakeResponse text(const std::string& words) const {
    using A = fakes::AnthropicFake;
    using O = fakes::OpenAiFake;
    return openai ? O::stream(O::text_lines({words})) : A::stream(A::text_events({words}));
  }
  fakes::FakeResponse tool_call(const std::string& id, const std::string& name,
                                const std::string& input) const {
    return tool_calls({{id, name, input}});
  }
  // One reply that makes every call given, in order.
  fakes::FakeResponse tool_calls(const std::vector<fakes::AnthropicFake::ToolCall>& list) const {
    using A = fakes::AnthropicFake;
    using O = fakes::OpenAiFake;
    if (!openai) return A::stream(A::tool_use_events(list));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < list.size(); ++i) {
      lines.push_back(O::data(O::tool_call_chunk(i, list[i].id, list[i].name, list[i].input_json)));
    }
    for (std::string line :
         {O::data(O::finish_chunk("tool_calls")), O::data(O::usage_chunk(10, 5)), O::done()}) {
      lines.push_back(std::move(line));
    }
    return O::stream(std::move(lines));
  }

  fakes::FakeResponse answer(const fakes::FakeRequest& r) {
    std::unique_lock<std::mutex> hold(m);
    const std::string who = agent_of(r.body);
    let_go.wait_for(hold, std::chrono::minutes(2),
                    [&] { return who != "TYPEWRITER" || !typewriter_held; });
    bodies.emplace_back(who, r.body);
    auto no =
        openai ? fakes::openai_unanswered_tool_call(r) : fakes::anthropic_unanswered_tool_use(r);
    if (no) {
      refused.push_back(no->body);
      return *no;
    }
    Json body = try_parse_json(r.body).value_or(Json::object());
    Json last =
        body.contains("messages") && !body["messages"].empty() ? body["messages"].back() : Json();
    std::string said = json_text(last);
    if (!slow) calls.emplace_back(who, last);
    if (who == "MAYOR") {
      if (said.find("go ask") != std::string::npos) {
        return tool_call("tool_go", "ask", R"({"to":"typewriter","question":"draft the post"})");
      }
      if (said.find("tool_send") != std::string::npos) {
        return tool_call("tool_ask", "ask", R"({"to":"typewriter","question":"draft the post"})");
      }
      if (said.find("run the errand") != std::string::npos) {
        return tool_call("tool_send", "send", R"({"to":"newswatch","message":"check the wires"})");
      }
      if (said.find("run the command") != std::string::npos) {
        return tool_call("tool_sh", "shell", json_text(Json{{"command", command}}));
      }
      if (said.find("run the batch") != std::string::npos) {
        return tool_calls(
            {{"tool_done", "send", R"({"to":"typewriter","message":"S-done"})"},
             {"tool_kept", "send", R"({"to":"newswatch","message":"S-kept"})"},
             {"tool_wait", "ask", R"({"to":"newswatch","question":"check the wires"})"}});
      }
      return text("mayor here");
    }
    fakes::FakeResponse reply = text("done");
    if (slow && (slow_only.empty() || who == slow_only)) {
      reply.delay = std::chrono::minutes(10);  // ends with the server
    }
    return reply;
  }

  std::size_t calls_of(const std::string& who) {
    std::lock_guard<std::mutex> hold(m);
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == who; });
  }
};

// One number read beside the running program.
std::int64_t count_in(const fs::path& home, const std::string& query) {
  db::OpenOptions read_only;
  read_only.read_only = true;
  read_only.create = false;
  auto c = db::Connection::open((home / "vorlen.sqlite").string(), read_only);
  if (!c) return -1;
  (void)c->busy_timeout(5000);
  auto n = c->query_value<std::int64_t>(query);
  return n ? *n : -1;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!done() && Clock::now() < until) ::usleep(50000);
  return done();
}

// One text read beside the running program, or "".
std::string text_in(const fs::path& home, const std::string& query) {
  db::OpenOptions read_only;
  read_only.read_only = true;
  read_only.create = false;
  auto c = db::Connection::open((home / "vorlen.sqlite").string(), read_only);
  if (!c) return "";
  (void)c->busy_timeout(5000);
  auto v = c->query_value<std::string>(query);
  return v ? *v : "";
}

// A settlement whose Mayor has two neighbours, @newswatch and @typewriter,
// each in a cottage of its own, all on the errand stand-in.
struct ErrandVillage {
  testing::TempFolder tmp;
  fs::path home;
  std::uint16_t port;
  ErrandModel model;
  std::vector<std::string> env;

  explicit ErrandVillage(bool openai)
      : home(tmp.path() / "Vorlen"), port(free_port()), model(openai) {
    fs::create_directories(home);
    std::ofstream(home / "settings.toml") << "[phone]\nport = " << port << "\n\n"
                                          << model.settings();
    env = {"VORLEN_STARTER_MODEL=" + model.model()};
  }

  std::string agent(const std::string& slug) const {
    return std::to_string(count_in(home, "SELECT id FROM agents WHERE slug='" + slug + "'"));
  }
  std::int64_t count(const std::string& slug, const std::string& where) const {
    return count_in(
        home, "SELECT count(*) FROM messages WHERE agent_id=" + agent(slug) + " AND " + where);
  }
  std::int64_t notes(const std::string& slug) const {
    return count(slug,
                 "kind='interrupted' AND text='Interrupted: Dunmir stopped before this was "
                 "finished.'");
  }

  // Starts the program, places the two neighbours and hands out the work:
  // the person says "watch" to @newswatch, whose model is slow, then
  // `errand` to the Mayor; waits for `busy` and stops the program with
  // `sig`.
  void cut_off(const std::string& errand, const std::function<bool()>& busy, int sig) {
    Program program(home, env);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(port);
    ASSERT_TRUE(ws);
    int id = 0;
    place_neighbours(*ws, id);
    if (::testing::Test::HasFatalFailure()) return;
    say(*ws, ++id, "newswatch", "watch");
    say(*ws, ++id, "mayor", errand);
    ASSERT_TRUE(wait_for(busy, std::chrono::seconds(60)));
    EXPECT_EQ(program.stop(std::chrono::seconds(30), sig), sig == SIGTERM ? 0 : 128 + SIGKILL);
  }

  // Makes @newswatch and @typewriter, each in a cottage of its own, placed:
  // an unplaced agent takes no work. `id` counts the requests on `ws`.
  void place_neighbours(fakes::WsClient& ws, int& id) {
    for (auto [name, x] : {std::pair{"Newswatch", 21}, std::pair{"Typewriter", -21}}) {
      Json made = call(ws, ++id,
                       Json{{"op", "create_agent"},
                            {"name", name},
                            {"role", "Helps."},
                            {"model", model.model()},
                            {"place", {{"x", x}, {"z", 1}}}});
      ASSERT_TRUE(made.contains("ok")) << made;
    }
  }

  void say(fakes::WsClient& ws, int id, const std::string& slug, const std::string& text) {
    Json said =
        call(ws, id, Json{{"op", "say"}, {"agent_id", std::stoll(agent(slug))}, {"text", text}});
    EXPECT_TRUE(said.contains("ok")) << said;
  }

  // With the program running: the Mayor's next message, `text`, is answered
  // (its `answers`th answer), and the stand-in refused no history.
  void mayor_answers(const std::string& text = "hello again", std::int64_t answers = 1) {
    auto ws = connect_to(port);
    ASSERT_TRUE(ws);
    say(*ws, 1, "mayor", text);
    EXPECT_TRUE(wait_for(
        [&] { return count("mayor", "role='assistant' AND text='mayor here'") == answers; },
        std::chrono::seconds(60)));
    std::lock_guard<std::mutex> hold(model.m);
    EXPECT_TRUE(model.refused.empty()) << model.refused.front();
  }

  // The result the Mayor's model was last sent for the call `tool_use_id`,
  // in a request that holds `said`; "" when none was.
  std::string result_sent(const std::string& said, const std::string& tool_use_id) {
    std::lock_guard<std::mutex> hold(model.m);
    for (auto it = model.bodies.rbegin(); it != model.bodies.rend(); ++it) {
      if (it->first != "MAYOR" || it->second.find(said) == std::string::npos) continue;
      Json body = try_parse_json(it->second).value_or(Json::object());
      for (const Json& m : body.value("messages", Json::array())) {
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == tool_use_id) {
          return m.value("content", "");
        }
        if (!m.contains("content") || !m["content"].is_array()) continue;
        for (const Json& b : m["content"]) {
          if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != tool_use_id) {
            continue;
          }
          if (b["content"].is_string()) return b["content"].get<std::string>();
          std::string text;
          for (const Json& part : b["content"]) text += part.value("text", "");
          return text;
        }
      }
      return "";
    }
    return "";
  }
};

// The Mayor, handed "run the errand", sends to @newswatch, then asks
// @typewriter: the send is answered and the ask waits on @typewriter's slow
// call.
bool errand_waits(const ErrandVillage& v) {
  return v.count("typewriter", "role='user' AND kind='from'") == 1 &&
         v.count("mayor", "role='assistant' AND blocks LIKE '%tool_ask%'") == 1;
}

// The person says something to @newswatch, whose model is slow, then hands
// the Mayor an errand that sends to @newswatch and asks @typewriter; the
// program stops while @typewriter works. After the start the Mayor's chat,
// which ended in a tool call without its result, is a valid exchange again
// (its next message is answered, nothing is refused), each interrupted chat
// shows one note, the message sent to the busy @newswatch arrives once, and
// the question to @typewriter, whose asker is gone, is not asked again.
TEST(Program, AnErrandCutOffByAStopLeavesEveryChatUsable) {
  struct Case {
    bool openai;
    int sig;
  };
  for (Case c :
       {Case{false, SIGTERM}, Case{false, SIGKILL}, Case{true, SIGTERM}, Case{true, SIGKILL}}) {
    const int sig = c.sig;
    SCOPED_TRACE(std::string(c.openai ? "OpenAI " : "Anthropic ") +
                 (sig == SIGTERM ? "SIGTERM" : "SIGKILL"));
    ErrandVillage v(c.openai);
    v.cut_off(
        "run the errand", [&] { return errand_waits(v); }, sig);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(v.count("newswatch", "kind='from'"), 0);
    {
      std::lock_guard<std::mutex> hold(v.model.m);
      v.model.slow = false;
    }

    Program again(v.home, v.env);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    // The message sent to the busy @newswatch, once.
    EXPECT_TRUE(wait_for(
        [&] {
          return v.count("newswatch", "role='assistant' AND text='done'") == 1 &&
                 count_in(v.home, "SELECT count(*) FROM pending_says") == 0;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(v.count("newswatch", "role='user' AND kind='from' AND peer='mayor'"), 1);
    EXPECT_EQ(v.model.calls_of("NEWSWATCH"), 1u);
    for (const char* slug : {"mayor", "newswatch", "typewriter"}) {
      EXPECT_EQ(v.notes(slug), 1) << slug;
    }
    v.mayor_answers();
    EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
    // Nobody waits for @typewriter's answer any more.
    EXPECT_EQ(v.model.calls_of("TYPEWRITER"), 0u);
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// The same errand killed, and then each start killed in turn at another
// point of its closing of the three interrupted agents (the program's test
// hook ends it with SIGKILL at the n-th point it reaches: inside an agent's
// closing, after it, after the rest of the turns) before a start that runs
// through. Whatever each cut start had done, the next one finishes it: every
// chat is a valid exchange again, each interrupted agent is told once, and
// no turn is left running.
TEST(Program, AStartCutShortWhileItClosesInterruptedWorkIsFinishedByTheNext) {
  for (bool openai : {false, true}) {
    SCOPED_TRACE(openai ? "OpenAI" : "Anthropic");
    ErrandVillage v(openai);
    v.cut_off(
        "run the errand", [&] { return errand_waits(v); }, SIGKILL);
    if (::testing::Test::HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> hold(v.model.m);
      v.model.slow = false;
    }
    for (int at : {3, 1, 2, 3}) {
      SCOPED_TRACE("cut at " + std::to_string(at));
      std::vector<std::string> env = v.env;
      env.push_back("VORLEN_CUT_START_AT=" + std::to_string(at));
      Program cut(v.home, env);
      EXPECT_EQ(cut.ended(std::chrono::seconds(60)), 128 + SIGKILL);
    }

    Program again(v.home, v.env);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    for (const char* slug : {"mayor", "newswatch", "typewriter"}) {
      EXPECT_EQ(v.notes(slug), 1) << slug;
    }
    v.mayor_answers();
    // The message sent to the busy @newswatch still arrives, once, and then
    // no turn is left running.
    EXPECT_TRUE(wait_for(
        [&] {
          return v.count("newswatch", "role='assistant' AND text='done'") == 1 &&
                 count_in(v.home, "SELECT count(*) FROM turns WHERE status='running'") == 0;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(v.count("newswatch", "role='user' AND kind='from' AND peer='mayor'"), 1);
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// The result stored for `tool_use_id` in the Mayor's closing of its
// interrupted chat, as [content, is_error], or empty.
std::pair<std::string, bool> closed_call(const ErrandVillage& v, const std::string& tool_use_id) {
  std::string blocks =
      text_in(v.home, "SELECT blocks FROM messages WHERE agent_id=" + v.agent("mayor") +
                          " AND kind='interrupted'");
  auto parsed = blocks_from_json(blocks);
  if (!parsed) return {};
  for (const Block& b : *parsed) {
    const auto* r = b.as<Block::ToolResult>();
    if (r && r->tool_use_id == tool_use_id) return {r->content, r->is_error};
  }
  return {};
}

// One reply of the Mayor's sends to @typewriter (who takes it at once), sends
// to the busy @newswatch (the message waits for the next start) and asks
// @newswatch (still waiting); then the program stops. Each send's result is
// the "delivered" it had before the stop; only the ask is interrupted. Both
// messages arrive once, and the Mayor's chat is usable.
TEST(Program, ASendThatWentOutBeforeAStopKeepsItsResult) {
  struct Case {
    bool openai;
    int sig;
  };
  for (Case c :
       {Case{false, SIGKILL}, Case{false, SIGTERM}, Case{true, SIGKILL}, Case{true, SIGTERM}}) {
    SCOPED_TRACE(std::string(c.openai ? "OpenAI " : "Anthropic ") +
                 (c.sig == SIGTERM ? "SIGTERM" : "SIGKILL"));
    ErrandVillage v(c.openai);
    v.model.slow_only = "NEWSWATCH";
    v.cut_off(
        "run the batch",
        [&] {
          return v.count("typewriter", "role='assistant' AND text='done'") == 1 &&
                 count_in(v.home, "SELECT count(*) FROM pending_says WHERE text='S-kept'") == 1;
        },
        c.sig);
    if (::testing::Test::HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> hold(v.model.m);
      v.model.slow = false;
    }

    Program again(v.home, v.env);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    EXPECT_EQ(closed_call(v, "tool_done"),
              std::pair(std::string("Delivered to @typewriter."), false));
    EXPECT_EQ(closed_call(v, "tool_kept"),
              std::pair(std::string("Delivered to @newswatch."), false));
    EXPECT_EQ(closed_call(v, "tool_wait"),
              std::pair(std::string("interrupted: Dunmir stopped before this was finished"), true));
    EXPECT_EQ(v.notes("mayor"), 1);
    EXPECT_TRUE(wait_for(
        [&] {
          return v.count("newswatch", "role='user' AND kind='from' AND text LIKE '%S-kept%'") ==
                     1 &&
                 count_in(v.home, "SELECT count(*) FROM pending_says") == 0;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(v.count("typewriter", "role='user' AND kind='from' AND text LIKE '%S-done%'"), 1);
    v.mayor_answers();
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// The Mayor, handed "go ask", asks @typewriter; the person saves the
// village while @typewriter's model holds its answer, and loads that save
// once the errand has ended. The save holds the ask cut off: the load
// closes it as a start does, before any worker takes a message (no turn
// left running, one note for each agent whose turn ran), so the Mayor's
// next message is answered by stand-ins that refuse a call without its
// result, and again after a restart.
TEST(Program, ASaveMadeDuringAnAskIsLoadedWithEveryChatUsable) {
  for (bool openai : {false, true}) {
    SCOPED_TRACE(openai ? "OpenAI" : "Anthropic");
    ErrandVillage v(openai);
    {
      std::lock_guard<std::mutex> hold(v.model.m);
      v.model.slow = false;
      v.model.typewriter_held = true;
    }
    {
      Program program(v.home, v.env);
      ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      auto ws = connect_to(v.port);
      ASSERT_TRUE(ws);
      int id = 0;
      v.place_neighbours(*ws, id);
      if (::testing::Test::HasFatalFailure()) return;
      v.say(*ws, ++id, "mayor", "go ask");
      ASSERT_TRUE(wait_for(
          [&] {
            return v.count("typewriter", "role='user' AND kind='from'") == 1 &&
                   v.count("mayor", "role='assistant' AND blocks LIKE '%tool_go%'") == 1;
          },
          std::chrono::seconds(60)));
      Json saved = call(*ws, ++id, Json{{"op", "save"}, {"name", "mid call"}});
      ASSERT_TRUE(saved.contains("ok")) << saved;
      const std::string file = saved["ok"].value("file", "");
      v.model.release_typewriter();
      ASSERT_TRUE(
          wait_for([&] { return v.count("mayor", "role='assistant' AND text='mayor here'") == 1; },
                   std::chrono::seconds(60)));

      Json loaded = call(*ws, ++id, Json{{"op", "load"}, {"file", file}});
      ASSERT_TRUE(loaded.contains("ok")) << loaded;
      EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM turns WHERE status='running'"), 0);
      EXPECT_EQ(v.notes("mayor"), 1);
      EXPECT_EQ(v.notes("typewriter"), 1);
      EXPECT_EQ(v.notes("newswatch"), 0);
      v.mayor_answers("hello after the load", 1);
      EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
    }
    Program again(v.home, v.env);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    v.mayor_answers("hello after the restart", 2);
    EXPECT_EQ(v.notes("mayor"), 1);
    EXPECT_EQ(v.notes("typewriter"), 1);
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// A chat as an earlier build left it after a load or a start: the Mayor's
// reply with a call and no result, then the person's messages, its turns
// ended. The start stores the call's result right after that reply, the
// person's messages keep their order after it, and the Mayor's next
// message is answered by stand-ins that refuse a call without its result.
TEST(Program, AChatWithACallOpenBeforeThePersonsMessagesIsMendedAtStart) {
  for (bool openai : {false, true}) {
    SCOPED_TRACE(openai ? "OpenAI" : "Anthropic");
    ErrandVillage v(openai);
    {
      std::lock_guard<std::mutex> hold(v.model.m);
      v.model.slow = false;
    }
    {
      Program program(v.home, v.env);
      ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      v.mayor_answers("hello", 1);
      EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
    }
    {
      auto c = db::Connection::open((v.home / "vorlen.sqlite").string());
      ASSERT_TRUE(c.ok());
      const std::string mayor = v.agent("mayor");
      auto session = c->query_value<std::int64_t>(
          "SELECT max(session_id) FROM messages WHERE agent_id=" + mayor);
      ASSERT_TRUE(session.ok());
      auto add = [&](const char* role, const char* kind, const std::string& text,
                     const std::vector<Block>& blocks) {
        ASSERT_TRUE(
            c->execute("INSERT INTO messages(session_id,agent_id,role,kind,text,blocks,"
                       "created_at) VALUES(?,?,?,?,?,?,'2025-03-02T14:30:05Z')",
                       {*session, std::stoll(mayor), role, kind, text, blocks_to_json(blocks)})
                .ok());
      };
      add("assistant", "assistant", "",
          {Block::ToolUse{"tool_old", "ask", Json{{"to", "typewriter"}, {"question", "draft"}}}});
      for (const char* said : {"first after", "second after"}) {
        add("user", "human", said, {Block::Text{std::string("[from the human] ") + said}});
      }
    }
    Program again(v.home, v.env);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    v.mayor_answers("hello again", 2);
    EXPECT_EQ(v.result_sent("hello again", "tool_old"),
              "interrupted: Dunmir stopped before this was finished");
    EXPECT_EQ(v.notes("mayor"), 1);
    // The chat in its order: the result right after the reply that made the
    // call, the person's messages after it as they were.
    std::string order =
        text_in(v.home,
                "SELECT group_concat(kind || ':' || text, '|') FROM (SELECT kind, text FROM "
                "messages WHERE agent_id=" +
                    v.agent("mayor") +
                    " AND id > (SELECT id FROM messages WHERE blocks LIKE "
                    "'%tool_old%' AND role='assistant') ORDER BY id)");
    EXPECT_TRUE(
        order.starts_with("interrupted:Interrupted: Dunmir stopped before this was "
                          "finished.|human:first after|human:second after|human:hello "
                          "again|"))
        << order;
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// @typewriter answers the Mayor's ask, and the program is killed at once
// after the answer is stored, before the Mayor's call has taken it (the
// program's test hook). After the start the Mayor's call is answered with
// @typewriter's answer, not as interrupted, and its model is sent that
// answer; nobody asks @typewriter again.
TEST(Program, AnAskAnsweredJustBeforeAKillReachesItsAsker) {
  for (bool openai : {false, true}) {
    SCOPED_TRACE(openai ? "OpenAI" : "Anthropic");
    ErrandVillage v(openai);
    {
      std::lock_guard<std::mutex> hold(v.model.m);
      v.model.slow = false;
    }
    {
      std::vector<std::string> env = v.env;
      env.push_back("VORLEN_CUT_AFTER_ANSWER=1");
      Program program(v.home, env);
      ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      auto ws = connect_to(v.port);
      ASSERT_TRUE(ws);
      int id = 0;
      v.place_neighbours(*ws, id);
      if (::testing::Test::HasFatalFailure()) return;
      v.say(*ws, ++id, "mayor", "go ask");
      EXPECT_EQ(program.ended(std::chrono::seconds(60)), 128 + SIGKILL);
    }
    EXPECT_EQ(v.count("typewriter", "role='assistant' AND text='done'"), 1);

    Program again(v.home, v.env);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    EXPECT_EQ(closed_call(v, "tool_go"), std::pair(std::string("done"), false));
    EXPECT_EQ(v.notes("mayor"), 1);
    v.mayor_answers();
    EXPECT_EQ(v.result_sent("hello again", "tool_go"), "done");
    {
      std::lock_guard<std::mutex> hold(v.model.m);
      EXPECT_EQ(std::count_if(v.model.bodies.begin(), v.model.bodies.end(),
                              [](const auto& b) { return b.first == "TYPEWRITER"; }),
                1);
    }
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// The person approves the Mayor's petition to run a command outside the
// sandbox, and the program is killed once the command ran, before what the
// Mayor is told was kept (the program's test hook). After the start the
// Mayor hears once that the outcome is unknown and answers it, the command
// never runs again, and the petition stays approved: it can't be answered
// again. Before, it showed approved and the Mayor never heard of it.
TEST(Program, AnApprovedCommandCutByAKillIsToldToTheAgentOnce) {
  testing::TempFolder tmp;
  fs::path home = tmp.path() / "Vorlen";
  fs::create_directories(home);
  const fs::path ran = tmp.path() / "ran.txt";
  std::uint16_t port = free_port();
  std::ofstream(home / "settings.toml") << "[phone]\nport = " << port << "\n";
  {
    Program first(home);
    ASSERT_TRUE(first.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    EXPECT_EQ(first.stop(std::chrono::seconds(30)), 0);
  }
  std::int64_t petition = 0;
  {
    auto c = db::Connection::open((home / "vorlen.sqlite").string());
    ASSERT_TRUE(c.ok()) << c.error().render();
    auto mayor =
        c->query_value<std::int64_t>("SELECT id FROM agents WHERE is_mayor<>0").value_or(0);
    auto vorlen = c->query_value<std::int64_t>("SELECT min(id) FROM vorlens").value_or(0);
    const std::string command = "echo ran >> '" + ran.string() + "'";
    OrderedJson detail{{"tool", "shell"}, {"command", command}};
    auto raised = db::insert_petition(*c, vorlen, mayor, "sandbox", command, detail);
    ASSERT_TRUE(raised.ok()) << raised.error().render();
    petition = raised->id;
  }
  const Json answer{
      {"op", "answer"}, {"petition_id", petition}, {"action", "approve"}, {"text", ""}};
  {
    Program program(home, {"VORLEN_CUT_AFTER_PETITION_ACTION=1"});
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(port);
    ASSERT_TRUE(ws);
    ws->send_text(json_text(Json{{"id", 1}, {"req", answer}}));
    EXPECT_EQ(program.ended(std::chrono::seconds(60)), 128 + SIGKILL);
  }
  const std::string told =
      "SELECT count(*) FROM messages m WHERE m.role='user' AND m.text LIKE '%petition #" +
      std::to_string(petition) + " %but Dunmir stopped while it was being carried out%'";
  EXPECT_EQ(count_in(home, told), 0);

  Program again(home, {"VORLEN_REHEARSAL_PAUSE_MS=0"});
  ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
  auto ws = connect_to(port);
  ASSERT_TRUE(ws);
  EXPECT_TRUE(wait_for(
      [&] {
        return count_in(home,
                        told +
                            " AND EXISTS(SELECT 1 FROM messages a WHERE "
                            "a.session_id=m.session_id AND a.role='assistant' AND a.id>m.id)") == 1;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(count_in(home, told), 1);
  EXPECT_EQ(count_in(home, "SELECT count(*) FROM pending_says"), 0);
  EXPECT_EQ(count_in(home, "SELECT count(*) FROM petitions WHERE status='approved'"), 1);
  Json again_answered = call(*ws, 1, answer);
  EXPECT_NE(again_answered.dump().find("already settled"), std::string::npos) << again_answered;
  std::ifstream lines(ran);
  std::string all((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "ran\n");
  EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
}

// The Mayor's shell call asks the person, who approves it; the program is
// stopped (cleanly or killed) while the approved command still runs. After
// the start the petition stays approved and can't be answered again, the
// call is answered in the Mayor's chat, the Mayor hears once what became of
// the command (and answers it), and the command never runs again. Either
// way the command and what it started in the background end with the
// program, a kill included.
TEST(Program, AStopWhileAnApprovedCommandRunsLeavesTheCallAnswered) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    ErrandVillage v(false);
    const fs::path began = v.tmp.path() / "began.txt";
    const fs::path ended = v.tmp.path() / "ended.txt";
    const fs::path background = v.tmp.path() / "background.txt";
    {
      std::lock_guard<std::mutex> hold(v.model.m);
      v.model.slow = false;
      v.model.command = "sleep 120 & echo $! > '" + background.string() + "'; echo $$ >> '" +
                        began.string() + "'; sleep 60; echo ran >> '" + ended.string() + "'";
    }
    std::int64_t petition = 0;
    {
      Program program(v.home, v.env);
      ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      auto ws = connect_to(v.port);
      ASSERT_TRUE(ws);
      v.say(*ws, 1, "mayor", "run the command");
      const std::string open_one =
          "SELECT coalesce(max(id), 0) FROM petitions WHERE kind='sandbox' AND status='open'";
      ASSERT_TRUE(
          wait_for([&] { return count_in(v.home, open_one) > 0; }, std::chrono::seconds(60)));
      petition = count_in(v.home, open_one);
      ws->send_text(json_text(Json{{"id", 2},
                                   {"req", Json{{"op", "answer"},
                                                {"petition_id", petition},
                                                {"action", "approve"},
                                                {"text", ""}}}}));
      ASSERT_TRUE(wait_for([&] { return fs::exists(began); }, std::chrono::seconds(60)));
      EXPECT_EQ(program.stop(std::chrono::seconds(30), sig), sig == SIGTERM ? 0 : 128 + SIGKILL);
    }
    std::vector<pid_t> started;
    for (const fs::path& file : {began, background}) {
      pid_t pid = 0;
      std::ifstream(file) >> pid;
      ASSERT_GT(pid, 0) << file;
      started.push_back(pid);
    }
    // What runs on is ended here, so that a failure leaves nothing behind.
    struct EndLeftovers {
      std::vector<pid_t>& pids;
      ~EndLeftovers() {
        for (pid_t pid : pids) {
          if (test_support::process_alive(pid)) ::kill(pid, SIGKILL);
        }
      }
    } end_leftovers{started};
    for (pid_t pid : started) {
      EXPECT_TRUE(
          wait_for([&] { return !test_support::process_alive(pid); }, std::chrono::seconds(30)))
          << "process " << pid << " runs on";
    }

    Program again(v.home, v.env);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    // The Mayor answers what it is told of the command, then the person.
    v.mayor_answers("hello again", 2);
    EXPECT_EQ(v.count("mayor", "text LIKE '%petition #" + std::to_string(petition) +
                                   " %stopped while it was being carried out%'"),
              1);
    EXPECT_EQ(v.notes("mayor"), 1);
    if (sig == SIGTERM) {
      EXPECT_FALSE(fs::exists(ended));
    }
    EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM turns WHERE status='running'"), 0);
    EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM pending_says"), 0);
    EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM petitions WHERE id=" +
                                   std::to_string(petition) + " AND status='approved'"),
              1);
    auto ws = connect_to(v.port);
    ASSERT_TRUE(ws);
    Json answered_again = call(
        *ws, 1,
        Json{{"op", "answer"}, {"petition_id", petition}, {"action", "approve"}, {"text", ""}});
    EXPECT_NE(answered_again.dump().find("already settled"), std::string::npos) << answered_again;
    std::ifstream lines(began);
    std::string all((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// An 8 × 8 red PNG.
constexpr std::string_view kRedPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR42mP4z8CAFTEMLQkAKP8/wc53yE8AAAAASUVO"
    "RK5CYII=";

// A fresh village whose day's allowance is 0, its Mayor on the Anthropic
// stand-in: the person attaches red.png and asks about it, and the message
// is held with the pause notice. Raising today's allowance runs it with the
// picture, also when the program restarted in between (the message, kept
// by the earlier run, then waits for `resume_paused`).
// Settings for a village whose day holds `budget` dollars, whose models are
// the Anthropic fake's; the port it serves on, one of its own.
std::uint16_t write_allowance_settings(const fs::path& home, std::string_view budget,
                                       const fakes::AnthropicFake& api) {
  const std::uint16_t port = free_port();
  std::ofstream(home / "settings.toml")
      << "daily_budget = " << budget << "\n[phone]\nport = " << port
      << "\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" << api.base_url() << "\"\n";
  return port;
}

TEST(Program, APictureSentWhileTheAllowanceIsSpentReachesTheModelOnceRaised) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart in between" : "no restart");
    fakes::AnthropicFake api;
    api.expect_key("sk-ant-test");
    testing::TempFolder tmp;
    fs::path home = tmp.path() / "Vorlen";
    fs::create_directories(home);
    const std::uint16_t port = write_allowance_settings(home, "0.0", api);
    const std::vector<std::string> env = {"VORLEN_STARTER_MODEL=claude-sonnet-5-5"};
    const std::string said = "what colour is this picture?";

    auto program = std::make_unique<Program>(home, env);
    ASSERT_TRUE(program->first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(port);
    ASSERT_TRUE(ws);
    const std::int64_t mayor = count_in(home, "SELECT id FROM agents WHERE is_mayor=1");
    Json attached = call(*ws, 1,
                         Json{{"op", "attach"},
                              {"agent_id", mayor},
                              {"name", "red.png"},
                              {"data", std::string(kRedPng)}});
    ASSERT_TRUE(attached.contains("ok")) << attached;
    const std::int64_t id = attached["ok"]["id"].get<std::int64_t>();
    Json answer =
        call(*ws, 2, Json{{"op", "say"}, {"text", said}, {"attachments", Json::array({id})}});
    ASSERT_TRUE(answer.contains("ok")) << answer;
    ASSERT_TRUE(wait_for([&] { return count_in(home, "SELECT count(*) FROM paused_work") == 1; },
                         std::chrono::seconds(60)));
    EXPECT_EQ(api.requests().size(), 0u);

    int next = 3;
    if (restart) {
      ws.reset();
      EXPECT_EQ(program->stop(std::chrono::seconds(30)), 0);
      program = std::make_unique<Program>(home, env);
      ASSERT_TRUE(program->first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      ws = connect_to(port);
      ASSERT_TRUE(ws);
    }
    Json raised = call(*ws, next++, Json{{"op", "raise_today"}, {"amount", 5}});
    ASSERT_TRUE(raised.contains("ok")) << raised;
    if (restart) {
      Json resumed = call(*ws, next++, Json{{"op", "resume_paused"}});
      EXPECT_EQ(resumed.value("ok", Json()), (Json{{"resumed", 1}})) << resumed;
    }
    ASSERT_TRUE(wait_for([&] { return api.requests().size() == 1; }, std::chrono::seconds(60)));
    // The person's message, with the picture after its words.
    Json messages = try_parse_json(api.requests()[0].body).value_or(Json())["messages"];
    ASSERT_TRUE(messages.is_array() && !messages.empty()) << api.requests()[0].body;
    const Json& content = messages.back()["content"];
    EXPECT_TRUE(content.is_array() && content.size() == 2) << messages;
    if (content.is_array() && content.size() == 2) {
      EXPECT_NE(content[0].value("text", "").find(said + "\n\n[Attached picture: red.png"),
                std::string::npos);
      EXPECT_EQ(content[1].value("type", ""), "image");
      EXPECT_EQ(content[1]["source"].value("media_type", ""), "image/jpeg");
    }
    EXPECT_EQ(program->stop(std::chrono::seconds(30)), 0);
  }
}

// The person sends three messages while the day's allowance is spent; once
// it is raised the Mayor answers the first, and the program is killed while
// the model thinks about the second, with the third still waiting. After
// the start the third is answered, once; the first, answered already, and
// the second, whose turn the kill cut (closed as interrupted), are not
// asked again.
TEST(Program, HeldMessagesLetGoBeforeAKillAreAnsweredOnceAfterIt) {
  fakes::AnthropicFake api;
  api.expect_key("sk-ant-test");
  testing::TempFolder tmp;
  fs::path home = tmp.path() / "Vorlen";
  fs::create_directories(home);
  const std::uint16_t port = write_allowance_settings(home, "0.0", api);
  const std::vector<std::string> env = {"VORLEN_STARTER_MODEL=claude-sonnet-5-5"};

  // The second reply stops after its first event until the gate opens.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  api.push(fakes::AnthropicFake::stream(
      fakes::AnthropicFake::text_events({"answer to the first"}, "claude-sonnet-5-5")));
  const std::vector<std::string> events =
      fakes::AnthropicFake::text_events({"answer to the second"}, "claude-sonnet-5-5");
  fakes::FakeResponse slow = fakes::AnthropicFake::stream({events.front()});
  slow.more = [gate, events](std::size_t n) {
    if (n == 0) {
      std::unique_lock<std::mutex> l(gate->m);
      gate->cv.wait_for(l, std::chrono::seconds(120), [&] { return gate->open; });
    }
    return n + 1 < events.size() ? events[n + 1] : std::string();
  };
  api.push(std::move(slow));
  api.set_default_text("answer to the third");
  // The model calls the stand-in was sent.
  auto calls = [&] {
    auto all = api.requests();
    std::erase_if(all, [](const fakes::FakeRequest& r) { return r.path != "/v1/messages"; });
    return all;
  };
  auto open_gate = [&] {
    {
      std::lock_guard<std::mutex> l(gate->m);
      gate->open = true;
    }
    gate->cv.notify_all();
  };

  {
    Program program(home, env);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(port);
    ASSERT_TRUE(ws);
    int id = 1;
    for (const char* text : {"first", "second", "third"}) {
      Json answer = call(*ws, id++, Json{{"op", "say"}, {"text", text}});
      ASSERT_TRUE(answer.contains("ok")) << answer;
    }
    ASSERT_TRUE(wait_for([&] { return count_in(home, "SELECT count(*) FROM paused_work") == 3; },
                         std::chrono::seconds(60)));
    Json raised = call(*ws, id++, Json{{"op", "raise_today"}, {"amount", 5}});
    ASSERT_TRUE(raised.contains("ok")) << raised;
    ASSERT_TRUE(wait_for(
        [&] {
          return calls().size() == 2 &&
                 count_in(home, "SELECT count(*) FROM turns WHERE status='running'") == 1;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(program.stop(std::chrono::seconds(30), SIGKILL), 128 + SIGKILL);
  }
  open_gate();

  Program again(home, env);
  ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(wait_for(
      [&] {
        return count_in(home,
                        "SELECT count(*) FROM messages WHERE role='assistant' AND "
                        "text='answer to the third'") == 1 &&
               count_in(home, "SELECT count(*) FROM turns WHERE status='running'") == 0;
      },
      std::chrono::seconds(90)));
  EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);

  const auto requests = calls();
  ASSERT_EQ(requests.size(), 3u);
  // What each call was asked: the last text it was sent.
  std::vector<std::string> asked;
  for (const auto& r : requests) {
    Json messages = try_parse_json(r.body).value_or(Json())["messages"];
    std::string text;
    if (messages.is_array() && !messages.empty()) {
      const Json& content = messages.back()["content"];
      if (content.is_string()) text = content.get<std::string>();
      if (content.is_array()) {
        for (const Json& block : content) {
          if (block.value("type", "") == "text") text = block.value("text", "");
        }
      }
    }
    asked.push_back(text.substr(0, text.find('\n')));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"[from the human] first", "[from the human] second",
                                             "[from the human] third"}));
  EXPECT_EQ(count_in(home, "SELECT count(*) FROM paused_work"), 0);
  EXPECT_EQ(count_in(home, "SELECT count(*) FROM turns WHERE status='done'"), 2);
  EXPECT_EQ(count_in(home, "SELECT count(*) FROM turns WHERE status='interrupted'"), 1);
  EXPECT_EQ(count_in(home, "SELECT count(*) FROM messages WHERE role='user' AND kind='human'"), 3);
}

// The allowance runs out in the middle of a turn: its first call costs more
// than the day holds and asks for a tool, so the turn pauses before its
// second. The program is killed right after it closed the turn. The work
// it cut off is kept all the same, and carries on once the person raises
// the allowance and resumes the work paused by the budget.
TEST(Program, WorkPausedMidTurnIsKeptThoughAKillFollowsTheTurnsClose) {
  fakes::AnthropicFake api;
  api.expect_key("sk-ant-test");
  testing::TempFolder tmp;
  fs::path home = tmp.path() / "Vorlen";
  fs::create_directories(home);
  const std::uint16_t port = write_allowance_settings(home, "0.05", api);
  const std::string model = "VORLEN_STARTER_MODEL=claude-sonnet-5-5";
  // A call for a tool that costs $0.20 (20,000 tokens out).
  std::vector<std::string> costly =
      fakes::AnthropicFake::tool_use_events("toolu_1", "no_such_tool", "{}", "claude-sonnet-5-5");
  costly[costly.size() - 2] = fakes::AnthropicFake::event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
      R"("usage":{"output_tokens":20000}})");
  api.push(fakes::AnthropicFake::stream(costly));
  api.set_default_text("carried on");

  {
    Program cut(home, {model, "VORLEN_CUT_AFTER_PAUSED_CLOSE=1"});
    ASSERT_TRUE(cut.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(port);
    ASSERT_TRUE(ws);
    Json answer = call(*ws, 1, Json{{"op", "say"}, {"text", "the big job"}});
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(cut.ended(std::chrono::seconds(60)), 128 + SIGKILL);
  }
  EXPECT_EQ(count_in(home, "SELECT count(*) FROM turns WHERE status='cancelled'"), 1);
  EXPECT_EQ(count_in(home,
                     "SELECT count(*) FROM paused_work WHERE resumes=1 AND "
                     "text='the big job'"),
            1);

  Program again(home, {model});
  ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
  auto ws = connect_to(port);
  ASSERT_TRUE(ws);
  Json raised = call(*ws, 1, Json{{"op", "raise_today"}, {"amount", 5}});
  ASSERT_TRUE(raised.contains("ok")) << raised;
  Json resumed = call(*ws, 2, Json{{"op", "resume_paused"}});
  EXPECT_EQ(resumed.value("ok", Json()), (Json{{"resumed", 1}})) << resumed;
  EXPECT_TRUE(wait_for(
      [&] {
        return count_in(home,
                        "SELECT count(*) FROM messages WHERE role='assistant' AND "
                        "text='carried on'") == 1;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(count_in(home, "SELECT count(*) FROM paused_work"), 0);
  EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
}

// The person answers the Mayor's question while the Mayor works on another
// message, opens a temporary chat, and the program stops (cleanly or
// killed) before the Mayor took the answer. After the start the turn that
// was cut short is marked in the ordinary chat it ran for, not in the
// temporary one; the answer, given in the ordinary chat, waits while the
// temporary chat is open and, once it closes, runs once in an ordinary
// chat, and the Mayor answers it.
TEST(Program, APetitionsAnswerAndACutTurnKeepTheirChatsAcrossAStop) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    testing::TempFolder tmp;
    fs::path home = tmp.path() / "Vorlen";
    fs::create_directories(home);
    std::uint16_t port = free_port();
    std::ofstream(home / "settings.toml") << "[phone]\nport = " << port << "\n";
    {
      Program first(home);
      ASSERT_TRUE(first.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      EXPECT_EQ(first.stop(std::chrono::seconds(30)), 0);
    }
    std::int64_t mayor = 0;
    std::int64_t petition = 0;
    {
      auto c = db::Connection::open((home / "vorlen.sqlite").string());
      ASSERT_TRUE(c.ok()) << c.error().render();
      mayor = c->query_value<std::int64_t>("SELECT id FROM agents WHERE is_mayor<>0").value_or(0);
      auto vorlen = c->query_value<std::int64_t>("SELECT min(id) FROM vorlens").value_or(0);
      auto raised = db::insert_petition(*c, vorlen, mayor, "question", "Which colour?",
                                        OrderedJson::object());
      ASSERT_TRUE(raised.ok()) << raised.error().render();
      petition = raised->id;
    }
    {
      Program program(home, {"VORLEN_REHEARSAL_PAUSE_MS=8000"});
      ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      auto ws = connect_to(port);
      ASSERT_TRUE(ws);
      Json said =
          call(*ws, 1, Json{{"op", "say"}, {"agent_id", mayor}, {"text", "M-A a slow one"}});
      ASSERT_TRUE(said.contains("ok")) << said;
      // Its turn runs and has stored it.
      ASSERT_TRUE(wait_for(
          [&] {
            return count_in(home, "SELECT count(*) FROM turns WHERE status='running'") == 1 &&
                   count_in(home, "SELECT count(*) FROM messages WHERE text='M-A a slow one'") == 1;
          },
          std::chrono::seconds(30)));
      Json answered = call(*ws, 2,
                           Json{{"op", "answer"},
                                {"petition_id", petition},
                                {"action", "reply"},
                                {"text", "M-X blue, please"}});
      ASSERT_TRUE(answered.contains("ok")) << answered;
      Json opened =
          call(*ws, 3, Json{{"op", "new_chat"}, {"agent_id", mayor}, {"temporary", true}});
      ASSERT_TRUE(opened.contains("ok")) << opened;
      EXPECT_EQ(program.stop(std::chrono::seconds(30), sig), sig == SIGTERM ? 0 : 128 + SIGKILL);
    }

    Program again(home, {"VORLEN_REHEARSAL_PAUSE_MS=0"});
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(port);
    ASSERT_TRUE(ws);
    const std::string in_temporary =
        " AND session_id IN (SELECT session_id FROM conversations WHERE temporary<>0 UNION SELECT "
        "e.session_id FROM earlier_sessions e JOIN conversations v ON v.id=e.conversation_id "
        "WHERE v.temporary<>0)";
    // The start closes the cut turn beside serving the page: its mark is
    // awaited, wherever it lands.
    EXPECT_TRUE(wait_for(
        [&] {
          return count_in(home, "SELECT count(*) FROM messages WHERE kind='interrupted'") > 0;
        },
        std::chrono::seconds(60)));
    // Nothing of either is in the temporary chat, which is still open.
    EXPECT_EQ(
        count_in(home, "SELECT count(*) FROM messages WHERE kind='interrupted'" + in_temporary), 0);
    EXPECT_EQ(count_in(home, "SELECT count(*) FROM messages WHERE text LIKE '%M-X blue%'"), 0);
    // The cut turn's mark follows its message, in its own chat.
    EXPECT_EQ(
        count_in(home,
                 "SELECT count(*) FROM messages m WHERE m.kind='interrupted' AND "
                 "m.session_id=(SELECT session_id FROM messages WHERE text='M-A a slow one')"),
        1);
    Json closed = call(*ws, 1, Json{{"op", "new_chat"}, {"agent_id", mayor}});
    ASSERT_TRUE(closed.contains("ok")) << closed;
    const std::string answered_once =
        "SELECT count(*) FROM messages m WHERE m.text LIKE '%M-X blue, please%' AND EXISTS(SELECT "
        "1 FROM messages a WHERE a.session_id=m.session_id AND a.role='assistant' AND a.id>m.id)";
    EXPECT_TRUE(
        wait_for([&] { return count_in(home, answered_once) == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(count_in(home,
                       "SELECT count(*) FROM messages WHERE role='user' AND text LIKE "
                       "'%M-X blue%'"),
              1);
    EXPECT_EQ(count_in(home, "SELECT count(*) FROM pending_says"), 0);
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
}

// ---- Villages swapped under a kill ----

// A data folder the program founded and stopped in, whose Mayor keeps
// "ledger.txt" ("books") in its workspace.
struct SwappedVillage {
  testing::TempFolder tmp;
  fs::path home;
  std::uint16_t port;
  std::int64_t mayor = 0;

  SwappedVillage() : home(tmp.path() / "Vorlen"), port(free_port()) {
    fs::create_directories(home);
    std::ofstream(home / "settings.toml") << "[phone]\nport = " << port << "\n";
    Program first(home);
    EXPECT_TRUE(first.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    mayor = count_in(home, "SELECT id FROM agents WHERE is_mayor<>0");
    auto ws = connect_to(port);
    EXPECT_TRUE(ws);
    if (ws) {
      EXPECT_TRUE(
          call(*ws, 1, Json{{"op", "workspace_files"}, {"agent_id", mayor}}).contains("ok"));
    }
    EXPECT_EQ(first.stop(std::chrono::seconds(30)), 0);
    std::ofstream(mayor_workspace(home) / "ledger.txt") << "books";
  }

  // The Mayor's workspace folder in `root`'s workspaces.
  fs::path mayor_workspace(const fs::path& root) const {
    const std::string name = std::to_string(mayor) + "-mayor";
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root / "workspaces", ec)) {
      if (e.is_directory() && e.path().filename() == name) return e.path();
    }
    ADD_FAILURE() << "no workspace " << name << " in " << root;
    return root / "workspaces" / name;
  }

  // With the program running on `root`: the Mayor's workspace files as the
  // program lists them, "name:size" each.
  std::string mayor_files(std::uint16_t on) const {
    auto ws = connect_to(on);
    if (!ws) return "no connection";
    Json listed = call(*ws, 1, Json{{"op", "workspace_files"}, {"agent_id", mayor}});
    std::vector<std::string> out;
    for (const Json& f : listed.value("ok", Json::array())) {
      out.push_back(f.value("path", "") + ":" + std::to_string(f.value("size", 0)));
    }
    std::sort(out.begin(), out.end());
    std::string text;
    for (const std::string& o : out) text += o + " ";
    return text;
  }

  // With the program running: a neighbour, @newswatch, made and placed.
  void add_neighbour(fakes::WsClient& ws, int id) const {
    Json made = call(ws, id,
                     Json{{"op", "create_agent"},
                          {"name", "Newswatch"},
                          {"role", "Helps."},
                          {"place", {{"x", 21}, {"z", 1}}}});
    EXPECT_TRUE(made.contains("ok")) << made;
  }
};

// Whether the village in `home` is one of the person's own, by the record
// of the folder's villages, which must be readable.
bool persons_village_in_place(const fs::path& home) {
  Status readable = db::check_persons_villages(home);
  EXPECT_TRUE(readable.ok()) << readable.error().render();
  auto c = db::Connection::open((home / "vorlen.sqlite").string(),
                                db::OpenOptions{.read_only = true, .create = false});
  if (!c) return false;
  auto identity = db::village_identity(*c);
  return identity && db::is_persons_village(home, *identity);
}

// The names the program leaves in the data folder while it changes the
// village in place.
std::vector<std::string> swap_leftovers(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".load") || name.starts_with("restore-pending")) out.push_back(name);
  }
  return out;
}

// The person saves the village and adds @newswatch, then loads the save,
// or a save from elsewhere (another data folder's); the program is killed
// at each step of the load (the program's test hook), or asked there to
// stop while the load goes on. The start after a kill has the village from
// before the load until the load holds, the loaded one after. A stop waits
// for the load: the page hears "ok" before the program ends, and the start
// after it has the loaded village. Whole either way: the
// record of the folder's villages is readable and names the person's
// village as theirs and the other one as not, the person's Mayor reaches
// its files and the other Mayor none of them, nothing of the load is left,
// and the person's save loads with their files.
TEST(Program, ALoadCutAtAnyStepLeavesOneWholeVillage) {
  SwappedVillage v;
  std::string file, far_file;
  {
    SwappedVillage other;
    Program program(other.home);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(other.port);
    ASSERT_TRUE(ws);
    Json saved = call(*ws, 1, Json{{"op", "save"}, {"name", "far"}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    far_file = saved["ok"].value("file", "");
    EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
    fs::copy_file(other.home / "saves" / far_file, v.home / "saves" / far_file);
  }
  {
    Program program(v.home);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(v.port);
    ASSERT_TRUE(ws);
    Json saved = call(*ws, 1, Json{{"op", "save"}, {"name", "then"}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    file = saved["ok"].value("file", "");
    v.add_neighbour(*ws, 2);
    EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
  }
  const fs::path before = v.tmp.path() / "before";
  fs::copy(v.home, before, fs::copy_options::recursive);
  auto agents = [&] {
    return count_in(v.home, "SELECT count(*) FROM agents WHERE removed_at IS NULL");
  };
  struct Case {
    std::string step;
    bool far;             // the save from elsewhere
    std::int64_t agents;  // after a kill: 2, the village from before; 1, the save
  };
  for (const Case& c : {Case{"load: named", false, 2}, Case{"load: marked", false, 2},
                        Case{"load: aside", false, 2}, Case{"load: in place", false, 2},
                        Case{"load: opened", false, 2}, Case{"load: settled", false, 1},
                        Case{"load: named", true, 2}, Case{"load: opened", true, 2},
                        Case{"load: settled", true, 1}}) {
    for (int sig : {SIGKILL, SIGTERM}) {
      SCOPED_TRACE(c.step + (c.far ? " from elsewhere" : "") +
                   (sig == SIGTERM ? " SIGTERM" : " SIGKILL"));
      fs::remove_all(v.home);
      fs::copy(before, v.home, fs::copy_options::recursive);
      Json answer;
      {
        Program cut(v.home, {"VORLEN_CUT_AT_STEP=" + c.step,
                             std::string("VORLEN_CUT_WITH=") + (sig == SIGTERM ? "SIGTERM" : "")});
        ASSERT_TRUE(cut.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
        auto ws = connect_to(v.port);
        ASSERT_TRUE(ws);
        answer = call(*ws, 1, Json{{"op", "load"}, {"file", c.far ? far_file : file}});
        EXPECT_EQ(cut.ended(std::chrono::seconds(60)), sig == SIGTERM ? 0 : 128 + SIGKILL);
      }
      Program again(v.home);
      ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      const std::int64_t now = agents();
      if (sig == SIGTERM) {
        EXPECT_TRUE(answer.contains("ok")) << answer;
        EXPECT_EQ(now, 1);
      } else if (answer.contains("ok")) {
        EXPECT_EQ(now, 1);
      } else {
        EXPECT_EQ(now, c.agents);
      }
      const bool far_in_place = c.far && now == 1;
      EXPECT_EQ(v.mayor_files(v.port), far_in_place ? "" : "ledger.txt:5 ");
      EXPECT_EQ(persons_village_in_place(v.home), !far_in_place);
      EXPECT_EQ(swap_leftovers(v.home), std::vector<std::string>{});
      auto ws = connect_to(v.port);
      ASSERT_TRUE(ws);
      Json loaded = call(*ws, 1, Json{{"op", "load"}, {"file", file}});
      EXPECT_TRUE(loaded.contains("ok")) << loaded;
      EXPECT_EQ(agents(), 1);
      EXPECT_EQ(v.mayor_files(v.port), "ledger.txt:5 ");
      EXPECT_TRUE(persons_village_in_place(v.home));
      EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
    }
  }
}

// The person exports a backup, adds @newswatch and exports another; then
// stages the first, and the program is killed at each step of staging the
// second (the program's test hook). The start after it applies one of the
// two whole, the first until the second took its place, and leaves nothing
// of the staging behind. Asked there to stop instead, the program lets the
// second staging end and answers it first: the start applies the second.
TEST(Program, ARestoreKilledWhileItIsStagedLeavesOneToApply) {
  SwappedVillage v;
  const fs::path first = v.tmp.path() / "first.dunmir";
  const fs::path second = v.tmp.path() / "second.dunmir";
  {
    Program program(v.home);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(v.port);
    ASSERT_TRUE(ws);
    Json exported = call(*ws, 1, Json{{"op", "export_backup"}, {"path", first.string()}});
    ASSERT_TRUE(exported.contains("ok")) << exported;
    v.add_neighbour(*ws, 2);
    exported = call(*ws, 3, Json{{"op", "export_backup"}, {"path", second.string()}});
    ASSERT_TRUE(exported.contains("ok")) << exported;
    EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
  }
  const fs::path staged = v.tmp.path() / "staged";
  fs::copy(v.home, staged, fs::copy_options::recursive);
  struct Case {
    std::string step;     // the second staging's
    std::int64_t agents;  // 1: the first backup applied, 2: the second
  };
  for (const Case& c : {Case{"restore: unpacked@2", 1}, Case{"restore: staged@2", 1},
                        Case{"restore: swapped", 2}}) {
    // A stop asked for there instead lets the staging end and be answered:
    // the second backup is applied.
    for (int sig : {SIGKILL, SIGTERM}) {
      SCOPED_TRACE(c.step + (sig == SIGTERM ? " SIGTERM" : " SIGKILL"));
      fs::remove_all(v.home);
      fs::copy(staged, v.home, fs::copy_options::recursive);
      {
        Program cut(v.home, {"VORLEN_CUT_AT_STEP=" + c.step,
                             std::string("VORLEN_CUT_WITH=") + (sig == SIGTERM ? "SIGTERM" : "")});
        ASSERT_TRUE(cut.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
        auto ws = connect_to(v.port);
        ASSERT_TRUE(ws);
        Json restored = call(*ws, 1, Json{{"op", "restore_backup"}, {"path", first.string()}});
        ASSERT_TRUE(restored.contains("ok")) << restored;
        const Json second_restore{{"op", "restore_backup"}, {"path", second.string()}};
        if (sig == SIGTERM) {
          Json answer = call(*ws, 2, second_restore);
          EXPECT_TRUE(answer.contains("ok")) << answer;
        } else {
          ws->send_text(json_text(Json{{"id", 2}, {"req", second_restore}}));
        }
        EXPECT_EQ(cut.ended(std::chrono::seconds(60)), sig == SIGTERM ? 0 : 128 + SIGKILL);
      }
      Program again(v.home);
      ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM kv WHERE key='restored_backup'"), 1);
      EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM agents WHERE removed_at IS NULL"),
                sig == SIGTERM ? 2 : c.agents);
      EXPECT_EQ(v.mayor_files(v.port), "ledger.txt:5 ");
      EXPECT_TRUE(persons_village_in_place(v.home));
      EXPECT_EQ(swap_leftovers(v.home), std::vector<std::string>{});
      EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
    }
  }
}

// The person exports a backup, then adds @newswatch and changes the
// Mayor's files, and restores the backup; the start that applies it is
// killed after each of its moves in turn (the program's test hook). The
// start after it has the restored village whole: the person's, its record
// of villages readable, the Mayor reaching the files the backup holds, and
// the files the restore replaced kept beside it, once.
TEST(Program, ARestoreKilledAtAnyStepOfItsApplyingEndsWhole) {
  SwappedVillage v;
  const fs::path archive = v.tmp.path() / "then.dunmir";
  {
    Program program(v.home);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(v.port);
    ASSERT_TRUE(ws);
    Json exported = call(*ws, 1, Json{{"op", "export_backup"}, {"path", archive.string()}});
    ASSERT_TRUE(exported.contains("ok")) << exported;
    v.add_neighbour(*ws, 2);
    std::ofstream(v.mayor_workspace(v.home) / "ledger.txt") << "changed";
    std::ofstream(v.mayor_workspace(v.home) / "late.txt") << "late";
    Json restored = call(*ws, 3, Json{{"op", "restore_backup"}, {"path", archive.string()}});
    ASSERT_TRUE(restored.contains("ok")) << restored;
    EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
  }
  const fs::path staged = v.tmp.path() / "staged";
  fs::copy(v.home, staged, fs::copy_options::recursive);
  bool whole = false;
  for (int n = 1; n < 40 && !whole; ++n) {
    SCOPED_TRACE("killed after move " + std::to_string(n));
    fs::remove_all(v.home);
    fs::copy(staged, v.home, fs::copy_options::recursive);
    {
      Program cut(v.home, {"VORLEN_CUT_AT_STEP=restore: applying@" + std::to_string(n)});
      // Killed there, or past the last move the start runs through.
      int status = -1;
      for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
        if ((whole = cut.printed_line())) break;
        if ((status = cut.ended(std::chrono::seconds(1))) >= 0) break;
      }
      if (whole) {
        EXPECT_EQ(cut.stop(std::chrono::seconds(30)), 0);
      } else {
        EXPECT_EQ(status, 128 + SIGKILL);
      }
    }
    Program again(v.home);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM agents WHERE removed_at IS NULL"), 1);
    EXPECT_EQ(v.mayor_files(v.port), "ledger.txt:5 ");
    EXPECT_TRUE(persons_village_in_place(v.home));
    EXPECT_EQ(swap_leftovers(v.home), std::vector<std::string>{});
    // Told it was restored, never that it gave way.
    EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM kv WHERE key='restored_backup'"), 1);
    EXPECT_EQ(count_in(v.home, "SELECT count(*) FROM kv WHERE key='restore_gave_way'"), 0);
    std::vector<fs::path> replaced;
    for (const auto& e : fs::directory_iterator(v.home / "backups")) {
      if (e.path().filename().string().starts_with("replaced-")) replaced.push_back(e.path());
    }
    ASSERT_EQ(replaced.size(), 1u);
    const fs::path kept = v.mayor_workspace(replaced[0]);
    EXPECT_TRUE(fs::exists(kept / "late.txt"));
    std::ifstream ledger(kept / "ledger.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ledger), {}), "changed");
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
  EXPECT_TRUE(whole);
}

// @keeper and @scribe, each with files in its workspace, are merged under
// the name Scribe (@keeper stays and takes it); the program is killed as the
// copy of @scribe's files opens each of them in turn (the program's test
// hook), and once the copy is past them all the merge runs through. After
// the start the merged agent reaches its own files under its new name and
// every file of @scribe's whole, and nothing of the merge is left to do.
TEST(Program, AMergeKilledWhileItCopiesFilesIsFinishedByTheStart) {
  SwappedVillage v;
  std::int64_t keeper = 0, scribe = 0;
  {
    Program program(v.home);
    ASSERT_TRUE(program.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    auto ws = connect_to(v.port);
    ASSERT_TRUE(ws);
    int id = 0;
    for (auto [name, x] : {std::pair{"Keeper", 21}, std::pair{"Scribe", -21}}) {
      Json made = call(*ws, ++id,
                       Json{{"op", "create_agent"},
                            {"name", name},
                            {"role", "Helps."},
                            {"place", {{"x", x}, {"z", 1}}}});
      ASSERT_TRUE(made.contains("ok")) << made;
    }
    keeper = count_in(v.home, "SELECT id FROM agents WHERE slug='keeper'");
    scribe = count_in(v.home, "SELECT id FROM agents WHERE slug='scribe'");
    for (std::int64_t agent : {keeper, scribe}) {
      EXPECT_TRUE(
          call(*ws, ++id, Json{{"op", "workspace_files"}, {"agent_id", agent}}).contains("ok"));
    }
    EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
  }
  auto workspace_of = [&](std::int64_t agent, const std::string& slug) {
    const std::string name = std::to_string(agent) + "-" + slug;
    for (const auto& e : fs::recursive_directory_iterator(v.home / "workspaces")) {
      if (e.is_directory() && e.path().filename() == name) return e.path();
    }
    ADD_FAILURE() << "no workspace " << name;
    return v.home / name;
  };
  std::ofstream(workspace_of(keeper, "keeper") / "ledger.txt") << "books";
  const fs::path letters = workspace_of(scribe, "scribe") / "letters";
  fs::create_directories(letters);
  std::ofstream(letters / "one.txt") << "dear";
  std::ofstream(letters / "two.txt") << "yours";
  std::ofstream(workspace_of(scribe, "scribe") / "notes.txt") << "n";
  const fs::path before = v.tmp.path() / "before";
  fs::copy(v.home, before, fs::copy_options::recursive);

  bool whole = false;
  for (int n = 1; n < 10 && !whole; ++n) {
    SCOPED_TRACE("killed at file " + std::to_string(n));
    fs::remove_all(v.home);
    fs::copy(before, v.home, fs::copy_options::recursive);
    {
      Program cut(v.home, {"VORLEN_CUT_AT_COPIED_FILE=" + std::to_string(n)});
      ASSERT_TRUE(cut.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
      auto ws = connect_to(v.port);
      ASSERT_TRUE(ws);
      Json merged = call(*ws, 1,
                         Json{{"op", "merge_agents"},
                              {"keep_id", keeper},
                              {"absorb_id", scribe},
                              {"name", "Scribe"}});
      whole = merged.contains("ok");
      if (whole) {
        EXPECT_EQ(cut.stop(std::chrono::seconds(30)), 0);
      } else {
        EXPECT_EQ(cut.ended(std::chrono::seconds(60)), 128 + SIGKILL) << merged;
      }
    }
    Program again(v.home);
    ASSERT_TRUE(again.first_line(std::chrono::seconds(60)).starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(wait_for(
        [&] {
          return count_in(v.home, "SELECT count(*) FROM kv WHERE key GLOB 'merge_files:*'") == 0;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(count_in(v.home,
                       "SELECT count(*) FROM agents WHERE slug='scribe' AND "
                       "removed_at IS NULL AND id=" +
                           std::to_string(keeper)),
              1);
    auto ws = connect_to(v.port);
    ASSERT_TRUE(ws);
    Json listed = call(*ws, 1, Json{{"op", "workspace_files"}, {"agent_id", keeper}});
    std::vector<std::string> files;
    for (const Json& f : listed.value("ok", Json::array())) {
      files.push_back(f.value("path", "") + ":" + std::to_string(f.value("size", 0)));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"from-scribe/letters/one.txt:4",
                                               "from-scribe/letters/two.txt:5",
                                               "from-scribe/notes.txt:1", "ledger.txt:5"}))
        << listed;
    EXPECT_EQ(again.stop(std::chrono::seconds(30)), 0);
  }
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace vorlen
