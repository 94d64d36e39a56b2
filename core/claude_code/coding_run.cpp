// The frame around one coding-agent program run; see coding_run.h.
#include "core/claude_code/coding_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/agents/budget.h"
#include "core/agents/chat_items.h"
#include "core/agents/states.h"
#include "core/agents/stream.h"
#include "core/base/unicode.h"
#include "core/claude_code/mcp.h"
#include "core/db/kv.h"
#include "core/db/sessions.h"
#include "core/rpc/events.h"
#include "core/sandbox/workspace.h"
#include "core/state/agent_places.h"
#include "core/state/state.h"

namespace vorlen::claude_code {

namespace {

void trace_run(const db::Agent& agent, const CliReply& reply) {
  if (std::getenv("VORLEN_TRACE") == nullptr) return;
  const providers::Usage& u = reply.usage;
  std::fprintf(stderr,
               "[call] %s %s (plan) in=%llu out=%llu cache_read=%llu cache_write=%llu "
               "api_equivalent=$%.4f\n",
               agent.slug.c_str(), agent.model.c_str(),
               static_cast<unsigned long long>(u.input_tokens),
               static_cast<unsigned long long>(u.output_tokens),
               static_cast<unsigned long long>(u.cache_read_tokens),
               static_cast<unsigned long long>(u.cache_creation_tokens), reply.cost);
}

Error stopped_error() { return Error("the run was stopped"); }

}  // namespace

std::string cli_session_key(std::string_view provider, std::int64_t session_id) {
  std::string prefix = provider == "claude-code" ? std::string("cc") : std::string(provider);
  return prefix + ":" + std::to_string(session_id);
}

std::filesystem::path agent_cli_folder(const Paths& paths, std::string_view provider,
                                       std::int64_t agent_id) {
  return owned_program_folder(paths.root, provider, agent_id);
}

Result<agents::CodingAnswer> run_coding_cli(const std::shared_ptr<CoreState>& sp,
                                            const agents::CodingRun& run, const CancelToken& cancel,
                                            const Launches& launches) {
  CoreState& state = *sp;
  const db::Agent& agent = run.agent;

  // 1. The allowance: a spent day halts work and keeps the message as paused
  // work, as a model call would.
  auto [spent, allowance] = agents::budget_today(state);
  if (!(spent < allowance)) {
    VORLEN_TRY(agents::halt_for_allowance(state));
    return agents::CodingAnswer{true, {}};
  }

  // 2. The program's own session for this conversation session.
  const std::string provider(providers::provider_of(agent.model));
  const std::string key = cli_session_key(provider, run.session_id);
  std::optional<std::string> stored = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::kv_get(*db, key);
  }());

  // 3 and 4. The endpoint and this run's token.
  std::uint16_t port = VORLEN_TRY(ensure_mcp_endpoint(sp));
  McpRun mcp_run{run.tool_groups, run.chain, run.agent_id, run.session_id, cancel};
  std::unique_ptr<McpRegistration> registration =
      VORLEN_TRY(register_mcp_run(mcp_hub(state), std::move(mcp_run)));

  // 5 to 9.
  LaunchInput in;
  in.model = agent.model;
  in.system = run.system;
  in.prompt = run.text;
  in.effort = agent.effort ? *agent.effort : (agent.is_mayor ? "medium" : "low");
  in.session = stored;
  in.port = port;
  in.token = registration->token();
  // The program keeps its sessions by the folder it runs in: an agent of a
  // village from elsewhere never runs in one of this folder's own agents.
  in.folder = VORLEN_TRY(agent_program_folder(state, provider, run.agent_id));
  in.cancel = cancel;
  agents::set_agent_state(state, run.agent_id, AgentState::thinking, "");
  const auto started = std::chrono::steady_clock::now();
  agents::StreamForwarder forwarder(agents::StreamKind::latest_only, sp, run.agent_id,
                                    run.session_id);
  in.stream = forwarder.take_sender();

  // 10. The launch.
  Result<CliReply> reply = Error("no launch for " + provider);
  if (provider == "gemini") {
    if (launches.gemini) reply = launches.gemini(in);
  } else if (provider == "chatgpt") {
    if (launches.codex) reply = launches.codex(in);
  } else {
    auto workspace = sandbox::workspace_of(state, agent);
    if (!workspace) {
      in.stream.reset();
      forwarder.wait();
      return workspace.error();
    }
    in.folder = workspace.take();
    if (launches.claude_code) reply = launches.claude_code(in);
  }
  in.stream.reset();

  // 11. The stream ends, unless the run was stopped.
  forwarder.wait();
  if (cancel.cancelled()) return stopped_error();
  state.emit_event(rpc::stream_end_event(run.agent_id, run.session_id));

  // 12 and 13.
  registration.reset();
  if (!reply) return reply.error();
  CliReply r = reply.take();
  trace_run(agent, r);
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count());
  // The spending counts even when the chat closed meanwhile; its program's
  // session and answer then go nowhere.
  VORLEN_TRY(agents::record_turn_cost(state, agent, agent.model, r.usage, provider == "claude-code",
                                      r.cost, ms));
  if (!r.session_id.empty()) {
    auto db = state.lock_db();
    VORLEN_TRY(db::set_session_entry(*db, run.session_id, key, r.session_id));
  }
  std::string text = trim(r.text).empty() ? std::string("(no answer)") : std::move(r.text);
  // Kept as its text alone, as earlier builds kept it: the chat shows such
  // an answer as the agent's text, and a model that takes the chat over
  // reads it as the agent's turn (`is_text_only_answer`).
  db::Message m = VORLEN_TRY([&]() -> Result<db::Message> {
    auto db = state.lock_db();
    VORLEN_TRY(db::session_still_there(*db, run.session_id));
    return db::insert_message(*db, run.session_id, run.agent_id, "assistant", "assistant",
                              std::nullopt, text, {});
  }());
  state.emit_event(rpc::chat_event(run.agent_id, run.session_id, agents::chat_items_of(m)));
  return agents::CodingAnswer{false, std::move(text)};
}

}  // namespace vorlen::claude_code
