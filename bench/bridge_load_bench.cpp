// The bridge under many clients, end to end: a settlement opened as the
// program opens it (a database file in a fresh data folder, every service
// installed, the Mayor and three starters on the rehearsal model answering
// at once), the real bridge on a loopback port, and WebSocket clients.
//
//   BM_RoundTrip/<op>  one client, one request at a time: the round trip of
//                      `snapshot` (the largest answer) beside `projects` and
//                      `whoami` (small ones).
//   BM_Load50          50 clients for BENCH_SECONDS (20 by default), each
//                      sending its next request when the last is answered,
//                      mixing snapshot, chat, projects and say (one say in
//                      BENCH_SAY_EVERY requests, 4 by default) over the
//                      Mayor and two starters; counters: operations a
//                      second, median and p99 in ms, errors. Beside them a
//                      probe client says something to the third starter,
//                      which nobody else talks to, once a second when it is
//                      at rest, and measures from the answer until the
//                      message shows in that agent's chat (`say_to_chat_*`)
//                      and until it is at rest again (`probe_turn_*`).
//                      `events_per_s`: the event frames the load's clients
//                      read past, mostly the turns that the says start.
//                      BENCH_POOL_THREADS and BENCH_IO_THREADS change the
//                      bridge's pool sizes for comparison.
//
// The figures depend on the disk: every commit of a write waits for the
// log to reach the disk (synchronous=FULL), and the turns that the says
// start write many small records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/worker.h"
#include "core/base/json.h"
#include "core/bridge/bridge.h"
#include "core/providers/providers.h"
#include "core/state/state.h"
#include "desktop/open.h"
#include "tests/fakes/ws_client.h"

using namespace vorlen;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bridge_load_bench: %s\n", what.c_str());
  std::abort();
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::max(1, std::atoi(v));
}

std::filesystem::path& folder() {
  static std::filesystem::path p;
  return p;
}

struct Program {
  std::shared_ptr<CoreState> core;
  std::unique_ptr<bridge::Bridge> bridge;
  std::vector<std::int64_t> said_to;  // the Mayor and two starters
  std::int64_t probe = 0;             // a starter nobody else talks to

  Program() {
    auto root = std::filesystem::temp_directory_path() /
                ("dunmir-bridge-load-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    folder() = root;
    std::atexit([] { std::filesystem::remove_all(folder()); });
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                             "VORLEN_STARTER_MODEL", "VORLEN_TRACE"}) {
      ::unsetenv(name);
    }
    ::setenv("VORLEN_STARTERS", "1", 1);
    providers::set_rehearsal_pacing({0ms, {}});
    auto opened = desktop::open_settlement(Paths::under(root));
    if (!opened) fail(opened.error().render());
    core = opened.take();
    {
      auto db = core->lock_db();
      auto rows = db->query_all(
          "SELECT id FROM agents WHERE removed_at IS NULL ORDER BY is_mayor DESC, id");
      if (!rows || rows->size() < 4) fail("the settlement has no starters");
      for (std::size_t i = 0; i < 3; ++i) said_to.push_back(*(*rows)[i].get<std::int64_t>(0));
      probe = *(*rows)[3].get<std::int64_t>(0);
    }
    bridge::BridgeOptions o;
    o.bind_host = "127.0.0.1";
    // BENCH_POOL_THREADS: the bridge's blocking pool, for comparison with
    // the program's own size.
    o.pool_threads = env_int("BENCH_POOL_THREADS", o.pool_threads);
    o.io_threads = env_int("BENCH_IO_THREADS", o.io_threads);
    auto b = bridge::start_bridge(core, 0, bridge::UiSource::folder(root), std::nullopt, o);
    if (!b) fail(b.error().render());
    bridge = b.take();
  }
  ~Program() {
    bridge.reset();
    // The workers still have the says of the load to answer: they stop
    // before the process tears down what they use.
    core->clear_agent_slots();
  }
};

// Made on first use and ended in main, before the statics go: the agents'
// workers still answering the load's says use some of them.
std::unique_ptr<Program>& program_slot() {
  static std::unique_ptr<Program> p;
  return p;
}

Program& program() {
  auto& p = program_slot();
  if (!p) p = std::make_unique<Program>();
  return *p;
}

// One signed-in client that sends a request and waits for its answer,
// reading past the events on the way.
class Client {
 public:
  Client() : ws_(fakes::WsClient::connect(program().bridge->port())) {
    if (!ws_ || !ws_->read()) fail("a client could not sign in");  // {"auth":"ok",...}
  }

  struct Answer {
    bool ok = false;
    std::string frame;
  };

  // `req` is the request object's text.
  Answer ask(const std::string& req) {
    const std::int64_t id = ++next_id_;
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    if (!ws_->send_text("{\"id\":" + std::to_string(id) + ",\"req\":" + req + "}")) return {};
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto frame =
          ws_->read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!frame) return {};
      if (frame->rfind(prefix, 0) == 0) {
        return {frame->compare(prefix.size(), 5, "\"ok\":") == 0, std::move(*frame)};
      }
      ++events;
      on_event(*frame);
    }
    return {};
  }

  // Reads what has come without waiting long.
  void drain(std::chrono::milliseconds wait) {
    while (auto frame = ws_->read(wait)) {
      ++events;
      on_event(*frame);
    }
  }

  std::function<void(const std::string&)> on_event = [](const std::string&) {};
  std::int64_t events = 0;  // event frames read past

 private:
  std::unique_ptr<fakes::WsClient> ws_;
  std::int64_t next_id_ = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_RoundTrip(benchmark::State& state, const char* op) {
  Client c;
  const std::string req = std::string(R"({"op":")") + op + R"("})";
  if (!c.ask(req).ok) fail(std::string(op) + " failed");  // whatever is due once is done
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = c.ask(req);
    if (!a.ok) {
      state.SkipWithError("no answer");
      return;
    }
    bytes = a.frame.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Load50(benchmark::State& state) {
  const int clients = env_int("BENCH_CLIENTS", 50);
  const int seconds = env_int("BENCH_SECONDS", 20);
  const int say_every = env_int("BENCH_SAY_EVERY", 4);
  Program& p = program();

  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> load;
    for (int i = 0; i < clients; ++i) load.push_back(std::make_unique<Client>());

    std::atomic<bool> running{true};
    std::mutex m;
    std::vector<double> all_ms;
    std::map<std::string, std::vector<double>> by_op;
    std::atomic<std::int64_t> errors{0};
    std::string first_error;

    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        Client& c = *load[i];
        std::vector<std::pair<std::string, double>> mine;
        const std::string others[] = {"snapshot", "chat", "projects"};
        for (std::int64_t n = i; running.load(); ++n) {
          std::string op;
          std::string req;
          std::int64_t agent = p.said_to[static_cast<std::size_t>(n) % p.said_to.size()];
          if (n % say_every == 0) {
            op = "say";
            req = R"({"op":"say","agent_id":)" + std::to_string(agent) + R"(,"text":"load )" +
                  std::to_string(i) + "-" + std::to_string(n) + R"("})";
          } else {
            op = others[static_cast<std::size_t>(n) % 3];
            req = op == "chat" ? R"({"op":"chat","agent_id":)" + std::to_string(agent) + "}"
                               : R"({"op":")" + op + R"("})";
          }
          auto t0 = Clock::now();
          auto a = c.ask(req);
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (!a.ok) {
            if (errors.fetch_add(1) == 0) {
              std::lock_guard<std::mutex> l(m);
              first_error = op + ": " + a.frame.substr(0, 300);
            }
            continue;
          }
          mine.emplace_back(op, ms);
        }
        std::lock_guard<std::mutex> l(m);
        for (auto& [op, ms] : mine) {
          all_ms.push_back(ms);
          by_op[op].push_back(ms);
        }
      });
    }

    // The probe: a say to an agent at rest, then the time until its chat
    // shows the message.
    std::vector<double> say_to_chat_ms;
    std::vector<double> turn_ms;
    std::int64_t probes_lost = 0;
    std::thread probe([&] {
      Client c;
      std::atomic<bool> busy{false};
      const std::string agent = std::to_string(p.probe);
      c.on_event = [&](const std::string& frame) {
        if (frame.find(R"("type":"agent_state")") == std::string::npos) return;
        auto j = try_parse_json(frame);
        if (!j || !j->contains("event")) return;
        const Json& e = (*j)["event"];
        if (e.value("agent_id", std::int64_t(0)) != p.probe) return;
        std::string s = e.value("state", "");
        busy.store(s == "thinking" || s == "working");
      };
      for (int n = 0; running.load(); ++n) {
        auto next = Clock::now() + 1s;
        // At rest: no turn of the probe's agent under way.
        auto rest_by = Clock::now() + 10s;
        while (busy.load() && Clock::now() < rest_by) c.drain(20ms);
        std::string token = "probe-" + std::to_string(n);
        auto a = c.ask(R"({"op":"say","agent_id":)" + agent + R"(,"text":")" + token + R"("})");
        if (!a.ok) {
          ++probes_lost;
          continue;
        }
        auto answered = Clock::now();
        bool seen = false;
        while (!seen && Clock::now() - answered < 10s) {
          auto chat = c.ask(R"({"op":"chat","agent_id":)" + agent + "}");
          seen = chat.ok && chat.frame.find(token) != std::string::npos;
          if (!seen) std::this_thread::sleep_for(5ms);
        }
        if (!seen) {
          ++probes_lost;
          continue;
        }
        say_to_chat_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - answered).count());
        // And until the agent is at rest again: its whole turn, whose
        // records wait for the write connection among the other agents'.
        auto turn_by = Clock::now() + 30s;
        while (busy.load() && Clock::now() < turn_by) c.drain(5ms);
        turn_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - answered).count());
        while (running.load() && Clock::now() < next) c.drain(20ms);
      }
    });

    auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running.store(false);
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::int64_t events = 0;
    for (auto& c : load) events += c->events;
    probe.join();

    state.counters["clients"] = clients;
    state.counters["ops"] = static_cast<double>(all_ms.size());
    state.counters["ops_per_s"] = static_cast<double>(all_ms.size()) / elapsed;
    state.counters["p50_ms"] = percentile(all_ms, 0.50);
    state.counters["p99_ms"] = percentile(all_ms, 0.99);
    state.counters["errors"] = static_cast<double>(errors.load());
    // Event frames a second, over all the load's clients: each agent's turn
    // reaches every connection.
    state.counters["events_per_s"] = static_cast<double>(events) / elapsed;
    for (auto& [op, v] : by_op) {
      state.counters[op + "_p50_ms"] = percentile(v, 0.50);
      state.counters[op + "_p99_ms"] = percentile(v, 0.99);
    }
    state.counters["say_to_chat_n"] = static_cast<double>(say_to_chat_ms.size());
    state.counters["say_to_chat_p50_ms"] = percentile(say_to_chat_ms, 0.50);
    state.counters["say_to_chat_max_ms"] = percentile(say_to_chat_ms, 1.0);
    state.counters["say_to_chat_lost"] = static_cast<double>(probes_lost);
    state.counters["probe_turn_p50_ms"] = percentile(turn_ms, 0.50);
    state.counters["probe_turn_max_ms"] = percentile(turn_ms, 1.0);
    if (!first_error.empty()) std::fprintf(stderr, "first error: %s\n", first_error.c_str());
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_RoundTrip, snapshot, "snapshot")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoundTrip, projects, "projects")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoundTrip, whoami, "whoami")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load50)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  program_slot().reset();
  return 0;
}
