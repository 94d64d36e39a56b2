// The local MCP endpoint's registrations and request handling; see mcp.h.
// The server around it is mcp_server.cpp.
#include <atomic>
#include <chrono>

#include "core/agents/call_results.h"
#include "core/agents/chat_items.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/base/digest.h"
#include "core/base/hex.h"
#include "core/base/json_reader.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/claude_code/mcp.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

namespace vorlen {

namespace claude_code {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kDefaultProtocol = "2025-06-18";
constexpr std::string_view kServerVersion = "0.2.8";
constexpr std::size_t kActivityChars = 40;
constexpr int kMethodNotFound = -32601;
constexpr std::string_view kStoppedCall = "this turn was stopped; the call did not run";

McpHttpReply status_only(unsigned status) { return McpHttpReply{status, "", false}; }

McpHttpReply json_reply(const Json& v) { return McpHttpReply{200, json_text(v), true}; }

Json success(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json failure(const Json& id, std::string message) {
  return Json{{"error", Json{{"code", kMethodNotFound}, {"message", std::move(message)}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

Json call_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})},
              {"isError", is_error}};
}

// A JSON media type: application/json or application/<anything>+json,
// parameters aside.
bool is_json_type(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower;
  for (char c : type) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "application/json") return true;
  return lower.starts_with("application/") && lower.ends_with("+json");
}

// The token of a header value: only visible ASCII, spaces and tabs, and
// exactly "Bearer " before it.
std::optional<std::string_view> bearer_token(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  }
  std::string_view v = *header;
  if (!v.starts_with(kBearer)) return std::nullopt;
  return v.substr(kBearer.size());
}

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Stores one message of the call and announces it; its id, or none when
// the store refused (that only leaves the message out). A result lets go of
// what its call kept of it meanwhile (`answers`: the call's message), in the
// same step: from then on the chat holds it.
std::optional<std::int64_t> store_call_message(CoreState& state, const McpRun& run,
                                               std::int64_t agent_id, std::string_view role,
                                               std::string_view kind, Block block,
                                               std::optional<std::int64_t> answers = std::nullopt) {
  auto db = state.lock_db();
  auto m = [&]() -> Result<db::Message> {
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    db::Message stored = VORLEN_TRY(db::insert_message(*db, run.session_id, agent_id, role, kind,
                                                       std::nullopt, "", {std::move(block)}));
    if (answers) VORLEN_TRY(agents::drop_kept_call_results(*db, *answers));
    VORLEN_TRY(tx.commit());
    return stored;
  }();
  if (!m) return std::nullopt;
  state.emit_event(rpc::chat_event(agent_id, run.session_id, agents::chat_items_of(*m)));
  return m->id;
}

std::string activity_of(const std::string& name, const Json& input) {
  auto recipient = [&] {
    const Json* to = member(input, "to");
    return to && to->is_string() ? echo_text(to->get_ref<const std::string&>()) : std::string("?");
  };
  if (name == "ask") return "asking @" + recipient();
  if (name == "send") return "writing to @" + recipient();
  return echo_text(name) + ": " +
         clip_chars(agents::describe_tool_call(name, input), kActivityChars);
}

Json tools_list(CoreState& state, const McpRun& run, const Json& id) {
  auto agent = [&] {
    auto db = state.lock_db();
    return db::agent_by_id(*db, run.agent_id);
  }();
  if (!agent) return failure(id, agent.error().render());
  db::Agent offered = agent.take();
  offered.tools = run.tools;
  Json tools = Json::array();
  agents::ToolServices services = agents::tool_services();
  if (services.catalogue) {
    for (const providers::ToolSpec& tool : services.catalogue(offered)) {
      tools.push_back(mcp_tool_entry(tool));
    }
  }
  return success(id, Json{{"tools", std::move(tools)}});
}

Json tools_call(const std::shared_ptr<CoreState>& state, const McpRun& run, std::string_view token,
                const Json& id, const Json& body) {
  const Json* params = member(body, "params");
  std::string name;
  Json input = Json::object();
  if (params) {
    if (const Json* n = member(*params, "name"); n && n->is_string()) name = n->get<std::string>();
    if (const Json* a = member(*params, "arguments"); a && a->is_object()) input = *a;
  }
  // A stopped turn's program may still call before it is killed, and a load
  // may have put another village (with agents of the same ids) in place
  // since: nothing of the call runs or is stored.
  if (run.cancel.cancelled()) {
    return success(id, call_result(std::string(kStoppedCall), true));
  }
  auto agent = [&] {
    auto db = state->lock_db();
    return db::agent_by_id(*db, run.agent_id);
  }();
  if (!agent) return success(id, call_result(agent.error().render(), true));

  std::string use_id = next_tool_use_id();
  const std::optional<std::int64_t> use_message = store_call_message(
      *state, run, agent->id, "assistant", "assistant", Block::ToolUse{use_id, name, input});
  agents::set_agent_state(*state, agent->id, AgentState::working, activity_of(name, input));

  agents::ToolServices services = agents::tool_services();
  tools::ToolOutput out;
  Result<tools::ToolOutput> ran = Error("no tools can run in this build yet");
  if (services.run_tool) {
    // A tool that throws fails its call; it never takes the endpoint down.
    try {
      // The call runs as a turn's call does, so that what it learns before
      // its result is stored (the person's answer to a petition, another
      // agent's answer) is kept as that result, and the start after a kill
      // answers the stored call with it.
      std::optional<agents::RunningCallScope> running;
      if (use_message)
        running.emplace(agents::RunningCall{*use_message, run.session_id, use_id, name});
      ran = services.run_tool(state, *agent, name, input, run.chain, run.cancel);
    } catch (const std::exception& e) {
      ran = Error(std::string("the tool failed: ") + e.what());
    }
  }
  if (ran) {
    out = ran.take();
  } else {
    out.content = ran.error().render();
    out.is_error = true;
  }

  Block::ToolResult result;
  result.tool_use_id = use_id;
  result.name = name;
  result.content = out.content;
  result.is_error = out.is_error;
  result.peer = out.extra;
  store_call_message(*state, run, agent->id, "user", "tool", std::move(result), use_message);
  // Back to thinking while the run goes on; a run that ended (or was
  // stopped) while the tool ran has left the agent resting, and a late call
  // must not show it thinking again.
  bool run_goes_on = !run.cancel.cancelled() && lookup_mcp_run(*mcp_hub(*state), token);
  agents::set_agent_state(*state, agent->id,
                          run_goes_on ? AgentState::thinking : state->resting_state(agent->id), "");
  return success(id, call_result(std::move(out.content), out.is_error));
}

Json answer(const std::shared_ptr<CoreState>& state, const McpRun& run, std::string_view token,
            const Json& id, const Json& body) {
  const Json* method = member(body, "method");
  std::string_view name = method && method->is_string()
                              ? std::string_view(method->get_ref<const std::string&>())
                              : std::string_view();
  if (method == nullptr || !method->is_string()) return failure(id, "method not found");
  if (name == "ping") return success(id, Json::object());
  if (name == "initialize") {
    std::string version(kDefaultProtocol);
    if (const Json* params = member(body, "params")) {
      if (const Json* v = member(*params, "protocolVersion"); v && v->is_string()) {
        version = v->get<std::string>();
      }
    }
    return success(id, Json{{"capabilities", Json{{"tools", Json::object()}}},
                            {"protocolVersion", version},
                            {"serverInfo", Json{{"name", "vorlen"}, {"version", kServerVersion}}}});
  }
  if (name == "tools/list") return tools_list(*state, run, id);
  if (name == "tools/call") return tools_call(state, run, token, id, body);
  return failure(id, "method not found");
}

}  // namespace

std::shared_ptr<McpHub> mcp_hub(CoreState& state) {
  auto slot = state.mcp_hub.lock();
  if (!*slot) *slot = std::make_shared<McpHub>();
  return *slot;
}

McpRegistration::~McpRegistration() {
  if (auto hub = hub_.lock()) {
    std::lock_guard<std::mutex> l(hub->runs_mutex);
    hub->runs.erase(sha256(token_));
  }
}

Result<std::unique_ptr<McpRegistration>> register_mcp_run(const std::shared_ptr<McpHub>& hub,
                                                          McpRun run) {
  std::string token = hex_lower(VORLEN_TRY(random_bytes(16)));
  {
    std::lock_guard<std::mutex> l(hub->runs_mutex);
    hub->runs[sha256(token)] = std::move(run);
  }
  return std::make_unique<McpRegistration>(std::move(token), hub);
}

std::optional<McpRun> lookup_mcp_run(McpHub& hub, std::string_view token) {
  // Looked up by the token's digest: how long the search takes says nothing
  // about how close a guessed token came.
  const std::string key = sha256(token);
  std::lock_guard<std::mutex> l(hub.runs_mutex);
  auto it = hub.runs.find(key);
  if (it == hub.runs.end()) return std::nullopt;
  return it->second;
}

std::string next_tool_use_id() {
  static std::atomic<std::uint64_t> last{0};
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::uint64_t now = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  std::uint64_t prev = last.load();
  std::uint64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return "toolu_vorlen_" + std::to_string(next);
}

Json mcp_tool_entry(const providers::ToolSpec& tool) {
  return Json{
      {"description", tool.description}, {"inputSchema", tool.input_schema}, {"name", tool.name}};
}

std::optional<McpHttpReply> refuse_mcp_head(McpHub& hub, const McpHttpRequest& head) {
  if (head.path != "/mcp") return status_only(404);
  if (head.method != "POST") return status_only(405);
  if (!head.content_type || !is_json_type(*head.content_type)) return status_only(415);
  std::optional<std::string_view> token = bearer_token(head.authorization);
  if (!token || !lookup_mcp_run(hub, *token)) return status_only(401);
  return std::nullopt;
}

McpHttpReply handle_mcp_http(const std::shared_ptr<CoreState>& state, const McpHttpRequest& req) {
  std::shared_ptr<McpHub> hub = mcp_hub(*state);
  if (std::optional<McpHttpReply> refused = refuse_mcp_head(*hub, req)) return *refused;
  if (req.body.size() > kMaxMcpBody || !is_valid_utf8(req.body)) return status_only(400);
  JsonReader reader(req.body);
  auto body = reader.read_value();
  if (!body || !reader.finish()) return status_only(400);

  // Looked up again: the run may have ended while the body was read.
  std::string_view token = *bearer_token(req.authorization);
  std::optional<McpRun> run = lookup_mcp_run(*hub, token);
  if (!run) return status_only(401);

  const Json* id = member(*body, "id");
  if (id == nullptr || id->is_null()) return status_only(202);
  return json_reply(answer(state, *run, token, *id, *body));
}

}  // namespace claude_code

}  // namespace vorlen
