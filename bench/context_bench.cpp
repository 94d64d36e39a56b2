// The cost of shared context in a turn: whole worker turns of the Mayor
// against a model that answers at once, with the shared-context block
// installed as in the program.
//
//   SharedContextTurn/0   no share into the Mayor's project
//   SharedContextTurn/1   an ongoing share of a 5,000-message conversation;
//                         the turn is a session's first, so the block (cut at
//                         60,000 characters) goes to the model
//   SharedContextTurn/2   the same share, a later turn of the session: the
//                         block is built and fingerprinted again, and nothing
//                         is sent because it has not changed
//
// Each iteration starts from a fresh session (case 2 runs one untimed turn
// first). The database is in memory; times are wall clock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/agents/seams.h"
#include "core/agents/worker.h"
#include "core/context/shares.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/providers/providers.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::context {
namespace {

constexpr int kSharedMessages = 5000;

struct Bench {
  std::shared_ptr<CoreState> state;
  std::int64_t mayor = 0;
  std::int64_t general = 0;
  std::int64_t research = 0;
  std::int64_t conversation = 0;

  Bench() {
    auto root = std::filesystem::temp_directory_path() /
                ("dunmir-context-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "workspaces");
    std::ofstream(root / "settings.toml") << "daily_budget = 1000000.0\n";
    CoreStateInit init;
    init.paths = Paths::under(root);
    state = CoreState::create(db::open_memory_database().take(), std::move(init));
    (void)current_settings(*state);
    auto db = state->lock_db();
    std::int64_t vorlen = db::insert_vorlen(*db, "Mill", 0, 0).take();
    mayor = db::insert_agent(*db, vorlen, "mayor", "Mayor", "Keep things moving.", "rehearsal", {},
                             true)
                .take();
    std::int64_t ada =
        db::insert_agent(*db, vorlen, "ada", "Helper", "Help out.", "rehearsal", {}, false).take();
    general = work::general_project(*db, vorlen).take();
    (void)db->execute("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,'Research','t')",
                      {vorlen});
    research = db->last_insert_rowid();
    std::int64_t session = db::current_session(*db, ada).take();
    (void)db->execute(
        "INSERT INTO conversations(project_id, agent_id, session_id, title, created_at) "
        "VALUES(?,?,?,'Sources','t')",
        {research, ada, session});
    conversation = db->last_insert_rowid();
    std::string line(180, 'x');
    for (int i = 0; i < kSharedMessages; ++i) {
      bool human = i % 2 == 0;
      (void)db::insert_message(*db, session, ada, human ? "user" : "assistant",
                               human ? "human" : "assistant", std::nullopt,
                               "message " + std::to_string(i) + " " + line, {Block::Text{line}});
    }
  }

  void share() {
    (void)create_context_share(*state, research, general, {ShareItem{"conversation", conversation}},
                               "ongoing");
  }

  void turn() {
    InboxMessage msg;
    msg.text = "hello";
    msg.origin = MessageOrigin::human();
    agents::run_agent_turn(state, mayor, std::move(msg), CancelToken());
  }

  void fresh_session() {
    auto db = state->lock_db();
    (void)db::end_sessions(*db, mayor, state->paths.root / "attachments");
    (void)db->execute("DELETE FROM calls");
  }
};

void SharedContextTurn(benchmark::State& st) {
  Bench b;
  agents::set_model_caller([](const Settings&, const providers::ModelRequest&,
                              const CancelToken&) -> Result<providers::ModelReply> {
    providers::ModelReply reply;
    reply.blocks = {Block::Text{"noted"}};
    reply.usage.input_tokens = 1000;
    reply.usage.output_tokens = 5;
    reply.stop_reason = "end_turn";
    return reply;
  });
  agents::ChatServices chat;
  chat.shared_context_block = shared_context_block;
  agents::set_chat_services(chat);
  if (st.range(0) > 0) b.share();
  b.fresh_session();
  if (st.range(0) == 2) b.turn();
  for (auto _ : st) {
    b.turn();
    st.PauseTiming();
    b.fresh_session();
    if (st.range(0) == 2) b.turn();
    st.ResumeTiming();
  }
  agents::set_chat_services({});
  agents::set_model_caller({});
}
BENCHMARK(SharedContextTurn)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlen::context
