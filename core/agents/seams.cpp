// The installed services; see seams.h.
#include "core/agents/seams.h"

#include <cstdio>

#include "core/agents/budget.h"
#include "core/agents/pending.h"
#include "core/base/registered.h"
#include "core/state/state.h"

namespace vorlen::agents {

namespace {

constinit Registered<ToolServices> tools;
constinit Registered<VillageServices> village;
constinit Registered<CodingCliRunner> coding;
constinit Registered<ModelCaller> model;
constinit Registered<ChatServices> chat;

}  // namespace

void set_tool_services(ToolServices s) { tools.set(std::move(s)); }
ToolServices tool_services() { return tools.get(); }
void set_village_services(VillageServices s) { village.set(std::move(s)); }
VillageServices village_services() { return village.get(); }
void set_coding_cli_runner(CodingCliRunner r) { coding.set(std::move(r)); }
CodingCliRunner coding_cli_runner() { return coding.get(); }
void set_model_caller(ModelCaller c) { model.set(std::move(c)); }
ModelCaller model_caller() { return model.get(); }
void set_chat_services(ChatServices s) { chat.set(std::move(s)); }
ChatServices chat_services() { return chat.get(); }

Result<std::vector<db::AttachmentFileRow>> end_agent_chat_locked(db::Connection& c,
                                                                 std::int64_t agent_id,
                                                                 const db::ChatEnding& how) {
  if (auto end = chat_services().end_chat) return end(c, agent_id, how);
  VORLEN_TRY(db::close_sessions(c, agent_id));
  return db::drop_orphan_conversations(c, agent_id);
}

Status end_agent_chat(CoreState& state, std::int64_t agent_id, const db::ChatEnding& how) {
  std::vector<db::AttachmentFileRow> gone;
  {
    auto db = state.lock_db();
    auto sp = VORLEN_TRY(db::Savepoint::begin(*db, "end_chat"));
    gone = VORLEN_TRY(end_agent_chat_locked(*db, agent_id, how));
    VORLEN_TRY(sp.release());
  }
  chat_end_kept(state, gone);
  if (!how.carries_on) {
    // What an ordinary chat kept waiting while a temporary one was open
    // runs once an ordinary chat is current again (the worker passes it
    // over meanwhile): its messages, and its work the allowance held.
    hand_over_kept_says(state, agent_id);
    if (!state.halted.load()) {
      auto handed = redeliver_paused_work(state, false);
      if (!handed) {
        std::fprintf(stderr, "paused work not resumed: %s\n", handed.error().render().c_str());
      }
    }
  }
  return ok_status();
}

void chat_end_kept(CoreState& state, const std::vector<db::AttachmentFileRow>& gone) {
  db::remove_attachment_files(state.paths.root / "attachments", gone);
  db::finish_chat_ends(*state.lock_db(), state.paths.root);
  if (auto after = chat_services().after_end) after(state);
}

}  // namespace vorlen::agents
