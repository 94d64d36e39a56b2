// The turn engine's own time: whole turns of the worker (guards, records,
// prompt, history, streaming, accounting, storing, closing, rewards) against
// models that answer at once, so what is measured is the engine, not a model.
//
//   TurnRehearsal/N   one turn of one model call through the rehearsal
//                     provider with its pause set to zero (the program's path)
//   TurnToolLoop/N    one turn of 14 model calls, each asking for one tool
//                     that answers at once; "per_call" is the time per call
//
// N is the number of calls the day holds when the run begins (0, or a busy
// day's 2,000); the turns' own calls are added to it, as in the program, and
// the budget checks the day's spend before every call. The database is in
// memory; each turn starts with a fresh session. Times are wall clock: the
// engine waits on its own threads (the stream, the raced call).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/agents/seams.h"
#include "core/agents/worker.h"
#include "core/db/calls.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/providers/providers.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::agents {
namespace {

struct Bench {
  std::shared_ptr<CoreState> state;
  std::int64_t mayor = 0;

  Bench() {
    auto root = std::filesystem::temp_directory_path() /
                ("dunmir-turn-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "workspaces");
    // A large allowance: the benchmark must never halt.
    std::ofstream(root / "settings.toml") << "daily_budget = 1000000.0\n";
    CoreStateInit init;
    init.paths = Paths::under(root);
    state = CoreState::create(db::open_memory_database().take(), std::move(init));
    providers::set_rehearsal_pacing({std::chrono::milliseconds(0), {}});
    (void)current_settings(*state);
    auto db = state->lock_db();
    std::int64_t vorlen = db::insert_vorlen(*db, "Mill", 0, 0).take();
    mayor = db::insert_agent(*db, vorlen, "mayor", "Mayor", "Keep things moving.", "rehearsal", {},
                             true)
                .take();
  }

  void turn(const std::string& text) {
    InboxMessage msg;
    msg.text = text;
    msg.origin = MessageOrigin::human();
    run_agent_turn(state, mayor, std::move(msg), CancelToken());
  }

  // The day's earlier calls, once.
  void busy_day(std::int64_t calls) {
    auto db = state->lock_db();
    for (std::int64_t i = 0; i < calls; ++i) {
      (void)db::insert_call(*db, mayor, 1, "claude-haiku-5-5", 1000, 100, 0.0001, 900);
    }
  }

  // A fresh session.
  void reset() {
    auto db = state->lock_db();
    (void)db::end_sessions(*db, mayor, state->paths.root / "attachments");
  }
};

void TurnRehearsal(benchmark::State& st) {
  Bench b;
  set_model_caller({});
  b.busy_day(st.range(0));
  for (auto _ : st) {
    b.turn("hello");
    st.PauseTiming();
    b.reset();
    st.ResumeTiming();
  }
  st.counters["per_call"] =
      benchmark::Counter(static_cast<double>(st.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TurnRehearsal)->Arg(0)->Arg(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void TurnToolLoop(benchmark::State& st) {
  Bench b;
  set_model_caller([](const Settings&, const providers::ModelRequest& r,
                      const CancelToken&) -> Result<providers::ModelReply> {
    if (r.stream) (void)r.stream->send("looking");
    // Built by appending: GCC 12 warns falsely on "t" + std::to_string(...).
    std::string id = "t";
    id += std::to_string(r.messages.size());
    providers::ModelReply reply;
    reply.blocks = {Block::Text{"looking"}, Block::ToolUse{id, "notes_read", Json::object()}};
    reply.usage.input_tokens = 1000;
    reply.usage.output_tokens = 20;
    reply.stop_reason = "tool_use";
    return reply;
  });
  ToolServices tools;
  tools.run_tool = [](const std::shared_ptr<CoreState>&, const db::Agent&, std::string_view,
                      const Json&, const std::vector<std::int64_t>&,
                      const CancelToken&) -> Result<ToolOutput> {
    return ToolOutput{"(empty)", std::nullopt, false};
  };
  set_tool_services(tools);
  b.busy_day(st.range(0));
  for (auto _ : st) {
    b.turn("read your notes");
    st.PauseTiming();
    b.reset();
    st.ResumeTiming();
  }
  st.counters["per_call"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 14,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  set_model_caller({});
  set_tool_services({});
}
BENCHMARK(TurnToolLoop)->Arg(0)->Arg(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlen::agents
