// The services the turn engine calls in other subsystems, installed by
// those subsystems when the program starts.
//
// The engine runs without any of them: with no tool executor a tool call
// answers a clear error result (and the turn goes on), with no catalogue the
// model is offered no tools, with no village the tick after a turn pays
// nothing, and with no coding-agent runner a turn on such a model fails with
// a clear error. Chat extras that belong to other parts of the chat
// (a chat's own model, shared context, attachments) leave the message as it
// is until installed, except attachments, which are refused rather than
// silently left out.
//
// Each setter replaces its whole group; an empty member removes that one.
// Installation happens at start-up, before any worker runs; the getters copy
// under a mutex, so a late installation is still safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/goods.h"
#include "core/db/records.h"
#include "core/db/sessions.h"
#include "core/providers/blocks.h"
#include "core/providers/providers.h"
#include "core/tools/executor.h"

namespace vorlen {
struct CoreState;
struct Settings;
}  // namespace vorlen

namespace vorlen::agents {

using tools::ToolOutput;

// The tool executor and what the engine needs of the tools around a turn.
struct ToolServices {
  // Runs one tool call; `cancel` fires when the turn is stopped.
  std::function<Result<ToolOutput>(
      const std::shared_ptr<CoreState>& state, const db::Agent& agent, std::string_view name,
      const Json& input, const std::vector<std::int64_t>& chain, const CancelToken& cancel)>
      run_tool;
  // The tools offered to the agent's model, in catalogue order.
  std::function<std::vector<providers::ToolSpec>(const db::Agent& agent)> catalogue;
  // The outside-read marks of a turn.
  std::function<Status(CoreState& state, std::int64_t agent_id,
                       const std::optional<std::string>& carried)>
      seed_turn_read;
  std::function<std::optional<std::string>(CoreState& state, std::int64_t agent_id)> turn_read_mark;
  std::function<Status(CoreState& state, std::int64_t agent_id, std::string_view label)>
      mark_turn_read;
};
void set_tool_services(ToolServices services);
ToolServices tool_services();

// The village: the tick after a finished turn and the sowing that a seed
// brought by a prompt to the Mayor starts.
struct VillageServices {
  // Advances the agent's settlement; the goods it gained, by name.
  std::function<Result<db::Goods>(const std::shared_ptr<CoreState>& state, std::int64_t agent_id,
                                  std::optional<std::int64_t> turn_id, double weight)>
      tick;
  std::function<Status(CoreState& state, std::int64_t vorlen_id)> sow_grain_patch;
};
void set_village_services(VillageServices services);
VillageServices village_services();

// A whole turn handed to a coding-agent program.
struct CodingRun {
  std::vector<std::string> tool_groups;  // the session's tool groups
  std::vector<std::int64_t> chain;
  std::int64_t agent_id = 0;
  std::int64_t session_id = 0;
  db::Agent agent;  // the working copy, its model settled
  std::string system;
  std::string text;  // the incoming message as the model sees it
};
// How it ended: the answer text, or paused when the day's allowance was
// already spent (the allowance halt is on and the message waits as paused
// work, as on the model-call path).
struct CodingAnswer {
  bool paused = false;
  std::string text;
};
using CodingCliRunner = std::function<Result<CodingAnswer>(
    const std::shared_ptr<CoreState>& state, const CodingRun& run, const CancelToken& cancel)>;
void set_coding_cli_runner(CodingCliRunner runner);
CodingCliRunner coding_cli_runner();

// The model call of the turn loop. None installed: `route_provider_turn`
// with the state's HTTP client, which is what the program uses; tests and
// benchmarks install scripted or instant models here.
using ModelCaller = std::function<Result<providers::ModelReply>(
    const Settings& settings, const providers::ModelRequest& request, const CancelToken& cancel)>;
void set_model_caller(ModelCaller caller);
ModelCaller model_caller();

// Chat services of other parts of the chat.
struct ChatServices {
  // The chat's own model for the agent's current conversation, if any.
  std::function<std::optional<std::string>(CoreState& state, std::int64_t agent_id)> chat_model;
  // The incoming line with the shared context appended when it changed.
  std::function<Result<std::string>(CoreState& state, std::int64_t agent_id,
                                    std::int64_t session_id, const std::string& line)>
      shared_context_block;
  // The media blocks of the attachments the human's text names.
  std::function<std::vector<Block>(CoreState& state, std::int64_t agent_id,
                                   const std::string& text)>
      attachment_media;
  // Brings the files of the agent's ordinary chats that the person's text
  // names into the chat of `session_id` (an ordinary one; nothing is
  // brought into a temporary chat), where the turn that runs the text
  // finds them.
  std::function<Status(CoreState& state, std::int64_t agent_id, std::int64_t session_id,
                       const std::string& text)>
      gather_files;
  // The human's text with the attached files written into it.
  std::function<Result<std::string>(CoreState& state, std::int64_t agent_id,
                                    const std::string& text,
                                    const std::vector<std::int64_t>& attachment_ids)>
      message_with_attachments;
  // Ends the agent's chat, whichever way it ends (chat::end_chat_locked):
  // the one place that decides what goes on into the next chat with the
  // person and the waiting messages, and what goes for good. The caller
  // holds the database lock and a transaction; the stored paths of the files
  // to remove once that is kept.
  std::function<Result<std::vector<db::AttachmentFileRow>>(db::Connection& c, std::int64_t agent_id,
                                                           const db::ChatEnding& how)>
      end_chat;
  // Once an end is kept: lets go of what the chats that closed left outside
  // the store (the uploads in pieces begun in a temporary chat).
  std::function<void(CoreState& state)> after_end;
};
void set_chat_services(ChatServices services);
ChatServices chat_services();

// Ends the agent's chat through the chat's `end_chat`, or without it as the
// store's plain end does, in one transaction, and removes the files of the
// rows that went once the rest is kept.
Status end_agent_chat(CoreState& state, std::int64_t agent_id, const db::ChatEnding& how);
// The same under the caller's lock and transaction: the stored paths of the
// files to remove (chat_end_kept) once that is kept.
Result<std::vector<db::AttachmentFileRow>> end_agent_chat_locked(db::Connection& c,
                                                                 std::int64_t agent_id,
                                                                 const db::ChatEnding& how);
// Once the caller's transaction with an end is kept: removes the files of the
// rows that went and what the closed chats left outside the store, and
// finishes what the end noted (db::finish_chat_ends).
void chat_end_kept(CoreState& state, const std::vector<db::AttachmentFileRow>& gone);

}  // namespace vorlen::agents
