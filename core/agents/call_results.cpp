// Tool results kept as each is known; see call_results.h.
#include "core/agents/call_results.h"

#include <utility>
#include <vector>

namespace vorlen::agents {

namespace {

constexpr std::string_view kPrefix = "call_result:";

thread_local const RunningCall* t_running = nullptr;

// "call_result:<reply>:"; every key of the reply's results starts so, and
// the keys of the reply sort from it up to the same text ended by ';' (the
// character after ':').
std::string reply_prefix(std::int64_t reply) {
  return std::string(kPrefix) + std::to_string(reply) + ":";
}

std::string reply_end(std::int64_t reply) {
  return std::string(kPrefix) + std::to_string(reply) + ";";
}

}  // namespace

RunningCallScope::RunningCallScope(RunningCall call) : outer_(t_running), call_(std::move(call)) {
  t_running = &call_;
}

RunningCallScope::~RunningCallScope() { t_running = outer_; }

const RunningCall* running_call() { return t_running; }

Status keep_call_result(db::Connection& c, const RunningCall& call, const Block::ToolResult& result,
                        std::optional<std::int64_t> pending_say) {
  std::string value = "{\"pending_say\":";
  value += pending_say ? std::to_string(*pending_say) : std::string("null");
  value += ",\"result\":";
  value += blocks_to_json({Block(result)});
  value += "}";
  // A result kept with its action stays as it is: it names the kept message.
  std::string sql = pending_say ? "INSERT OR REPLACE" : "INSERT OR IGNORE";
  sql +=
      " INTO kv(key,value) SELECT ?1,?2 WHERE EXISTS (SELECT 1 FROM messages WHERE id=?4 AND "
      "session_id=?3) AND NOT EXISTS (SELECT 1 FROM messages WHERE session_id=?3 AND id>?4)";
  VORLEN_TRY(c.execute(
      sql, {reply_prefix(call.reply) + call.tool_use_id, value, call.session, call.reply}));
  return ok_status();
}

Result<std::map<std::string, Block::ToolResult>> kept_call_results(db::Connection& c,
                                                                   std::int64_t reply) {
  std::map<std::string, Block::ToolResult> out;
  const std::string prefix = reply_prefix(reply);
  for (const db::Row& r :
       VORLEN_TRY(c.query_all("SELECT key,value FROM kv WHERE key>=? AND key<? ORDER BY key",
                              {prefix, reply_end(reply)}))) {
    std::string key = VORLEN_TRY(r.get<std::string>(0));
    std::string value = VORLEN_TRY(r.get<std::string>(1));
    auto parsed = try_parse_json(value);
    if (!parsed || !parsed->is_object() || !parsed->contains("result")) continue;
    auto blocks = blocks_from_json((*parsed)["result"].dump());
    if (!blocks || blocks->size() != 1) continue;
    const auto* result = blocks->front().as<Block::ToolResult>();
    std::string id = key.substr(prefix.size());
    if (!result || result->tool_use_id != id) continue;
    out.emplace(std::move(id), *result);
  }
  return out;
}

Status drop_kept_call_results(db::Connection& c, std::int64_t reply) {
  VORLEN_TRY(
      c.execute("DELETE FROM kv WHERE key>=? AND key<?", {reply_prefix(reply), reply_end(reply)}));
  return ok_status();
}

Status move_kept_call_results(db::Connection& c, std::int64_t from, std::int64_t to) {
  const std::string prefix = reply_prefix(from);
  VORLEN_TRY(c.execute(
      "UPDATE kv SET key=?1||substr(key,?2) WHERE key>=?3 AND key<?4",
      {reply_prefix(to), static_cast<std::int64_t>(prefix.size() + 1), prefix, reply_end(from)}));
  return ok_status();
}

Status drop_results_of_waiting_sends(db::Connection& c, std::int64_t through) {
  VORLEN_TRY(c.execute(
      "DELETE FROM kv WHERE key>='call_result:' AND key<'call_result;' AND json_valid(value) AND "
      "json_extract(value,'$.pending_say') IN (SELECT id FROM pending_says WHERE id<=?)",
      {through}));
  return ok_status();
}

Status drop_results_of_ended_chats(db::Connection& c) {
  // The reply's id runs from after the prefix to the next ':'.
  VORLEN_TRY(c.execute(
      "DELETE FROM kv WHERE key>='call_result:' AND key<'call_result;' AND NOT EXISTS (SELECT 1 "
      "FROM messages m JOIN sessions s ON s.id=m.session_id WHERE s.ended_at IS NULL AND m.id="
      "CAST(substr(key,13,instr(substr(key,13),':')-1) AS INTEGER))"));
  return ok_status();
}

}  // namespace vorlen::agents
