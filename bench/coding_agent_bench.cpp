// The memory a coding-agent program that never stops printing costs: a
// whole turn of the worker through the program's launch (the output reader,
// the live text, the stream forwarder, the event channel with one receiver
// that writes every event out as text, as the window's pump does) against
// the tests' stand-in program (tests/fakes/fake_cli.cpp) offering 200 MB of
// output, until the reader stops it at a bound and the turn fails.
//
//   Run/<shape>   the figure is `peak_MB`: the process's peak resident
//                 memory during the turn above what it held just before
//                 (VmHWM, reset through /proc/self/clear_refs); the program
//                 itself is another process and not counted
//
// Shapes: Claude Code's text deltas of 2,000 letters and of 200; its one
// line that never ends; its complaints on standard error; Codex's agent
// messages of 2,000 letters, each a line; Gemini CLI's text deltas of 2,000
// letters; and Claude Code's deltas paced at about 1 MB a second, so that
// the growing text goes out some eighty times.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/accounts/accounts.h"
#include "core/agents/worker.h"
#include "core/base/json.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::agents {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kOffered = 200ull * 1024 * 1024;

// A field of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

Json out(const Json& v) { return Json{{"out", json_text(v)}}; }

// `unit` printed again and again, at most the offered bytes.
Json endless(const std::string& unit, int pace_ms = 0, bool err = false) {
  return Json{{err ? "endless_err" : "endless", unit}, {"upto", kOffered}, {"pace_ms", pace_ms}};
}

std::string claude_delta(std::size_t letters) {
  return json_text(
             Json{{"type", "stream_event"},
                  {"event",
                   {{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "text_delta"}, {"text", std::string(letters, 'a')}}}}}}) +
         "\n";
}

const Json kMessageStart = out({{"type", "stream_event"}, {"event", {{"type", "message_start"}}}});

Json claude_plan(Json steps) { return Json{{"-p", std::move(steps)}}; }

struct Shape {
  std::string model;
  std::string program;   // the name it is installed under
  const char* variable;  // where the launch looks for it
  Json plan;
};

void Run(benchmark::State& st, const Shape& shape) {
  auto root = fs::temp_directory_path() / ("dunmir-coding-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "workspaces");
  fs::create_directories(root / "programs");
  const fs::path program = root / "programs" / shape.program;
  fs::create_symlink(VORLEN_FAKE_CLI, program);
  std::ofstream(program.string() + ".plan.json") << json_text(shape.plan);
  ::setenv(shape.variable, program.c_str(), 1);
  ::setenv("GEMINI_API_KEY", "g-bench", 1);
  std::ofstream(root / "settings.toml") << "daily_budget = 1000000.0\n";

  CoreStateInit init;
  init.paths = Paths::under(root);
  // A database file, as the program keeps one: its pages live on disk.
  auto state = CoreState::create(db::open_database(root / "dunmir.sqlite").take(), std::move(init));
  (void)current_settings(*state);
  accounts::install_coding_agents();
  std::int64_t mayor = 0;
  {
    auto db = state->lock_db();
    std::int64_t vorlen = db::insert_vorlen(*db, "Mill", 0, 0).take();
    mayor = db::insert_agent(*db, vorlen, "mayor", "Mayor", "Keep things moving.", shape.model, {},
                             true)
                .take();
  }

  // One receiver that reads and writes out every event, as the window does.
  CancelToken stop;
  std::thread pump([r = state->subscribe_events(), &stop]() mutable {
    std::size_t written = 0;
    for (;;) {
      auto got = r.recv(stop);
      if (got.end()) return;
      if (got.ok()) written += rpc::event_text(got.value()).size();
      benchmark::DoNotOptimize(written);
    }
  });

  std::size_t peak = 0;
  for (auto _ : st) {
    ::malloc_trim(0);
    const std::size_t idle = status_bytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    InboxMessage msg;
    msg.text = "Write it all out.";
    msg.origin = MessageOrigin::human();
    run_agent_turn(state, mayor, std::move(msg), CancelToken());
    const std::size_t hwm = status_bytes("VmHWM");
    peak = std::max(peak, hwm > idle ? hwm - idle : 0);
    st.PauseTiming();
    std::optional<std::string> wrong;
    {
      auto db = state->lock_db();
      // The turn failed at a bound, not for some other reason.
      auto fault = db->query_value<std::string>(
          "SELECT json_extract(detail, '$.error') FROM petitions WHERE kind='fault' "
          "ORDER BY id DESC LIMIT 1");
      if (!fault) {
        wrong = "the turn did not fail";
      } else if (!fault->ends_with("and was stopped")) {
        wrong = *fault;
      }
      (void)db->exec("DELETE FROM petitions");
      (void)db::end_sessions(*db, mayor, root / "attachments");
    }
    st.ResumeTiming();
    if (wrong) {
      st.SkipWithError(wrong->c_str());
      break;
    }
  }
  stop.cancel();
  pump.join();
  st.counters["peak_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.reset();
  ::unsetenv(shape.variable);
  fs::remove_all(root);
}

const Json kCodexSignedIn = {{"exit", 0}};
const Json kGeminiHelp = {{"out", "  --output-format  text, json or stream-json"}};

BENCHMARK_CAPTURE(Run, claude_text,
                  Shape{"claude-code:sonnet", "claude", "VORLEN_CLAUDE",
                        claude_plan({kMessageStart, endless(claude_delta(2000))})})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Run, claude_small_deltas,
                  Shape{"claude-code:sonnet", "claude", "VORLEN_CLAUDE",
                        claude_plan({kMessageStart, endless(claude_delta(200))})})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(
    Run, claude_one_line,
    Shape{
        "claude-code:sonnet", "claude", "VORLEN_CLAUDE",
        claude_plan(
            {Json{
                 {"raw_out",
                  R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")"}},
             endless(std::string(4096, 'c'))})})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Run, claude_standard_error,
                  Shape{
                      "claude-code:sonnet", "claude", "VORLEN_CLAUDE",
                      claude_plan({endless("warning: " + std::string(2000, 'w') + "\n", 0, true)})})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Run, codex_messages,
                  Shape{"chatgpt:default", "codex", "VORLEN_CODEX",
                        Json{{"login status", {kCodexSignedIn}},
                             {"exec",
                              {Json{{"stdin_all", true}},
                               endless(json_text(Json{{"type", "item.updated"},
                                                      {"item",
                                                       {{"type", "agent_message"},
                                                        {"text", std::string(2000, 'a')}}}}) +
                                       "\n")}}}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Run, gemini_text,
                  Shape{"gemini:default", "gemini", "VORLEN_GEMINI",
                        Json{{"--help", {kGeminiHelp}},
                             {"--output-format",
                              {endless(json_text(Json{{"type", "message"},
                                                      {"role", "assistant"},
                                                      {"content", std::string(2000, 'a')},
                                                      {"delta", true}}) +
                                       "\n")}}}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Run, claude_text_paced,
                  Shape{"claude-code:sonnet", "claude", "VORLEN_CLAUDE",
                        claude_plan({kMessageStart, endless(claude_delta(2000), 62)})})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vorlen::agents
