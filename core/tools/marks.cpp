// Outside-read marks (marks.h). Each key is read or written under the
// database lock for its own statement; nothing is held across a wait. The
// check and the write of `mark_turn_read` take the lock separately: the only
// other writer of a turn's key is the worker of an agent this turn asked,
// which writes while this turn waits.
#include "core/tools/marks.h"

#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/state/state.h"
#include "core/tools/tools_internal.h"

namespace vorlen::tools {

namespace {

std::optional<std::string> read_label(CoreState& core, const std::string& key) {
  auto value = db::kv_get(*core.lock_db(), key);
  if (!value.ok() || !value.value() || value.value()->empty()) return std::nullopt;
  return *value.value();
}

}  // namespace

std::string turn_read_key(std::int64_t agent_id) { return "turn_read:" + std::to_string(agent_id); }
std::string notes_read_key(std::int64_t agent_id) { return db::notes_mark_key(agent_id); }
std::string library_read_key(std::int64_t note_id) { return db::library_mark_key(note_id); }

std::optional<std::string> turn_read_mark(CoreState& core, std::int64_t agent_id) {
  return read_label(core, turn_read_key(agent_id));
}

Status mark_turn_read(CoreState& core, std::int64_t agent_id, std::string_view label) {
  if (turn_read_mark(core, agent_id)) return ok_status();
  return db::kv_set(*core.lock_db(), turn_read_key(agent_id), label);
}

Status seed_turn_read(CoreState& core, std::int64_t agent_id,
                      const std::optional<std::string>& carried) {
  auto notes = VORLEN_TRY(db::kv_get(*core.lock_db(), notes_read_key(agent_id)));
  std::string label;
  if (carried) {
    label = *carried;
  } else if (notes && !notes->empty()) {
    label = *notes;
  }
  return db::kv_set(*core.lock_db(), turn_read_key(agent_id), label);
}

Status carry_library_read(CoreState& core, std::int64_t agent_id, std::int64_t note_id) {
  auto label = VORLEN_TRY(db::kv_get(*core.lock_db(), library_read_key(note_id)));
  if (!label || label->empty()) return ok_status();
  return mark_turn_read(core, agent_id,
                        "library note #" + std::to_string(note_id) + " (" + *label + ")");
}

std::string carried_label(std::string_view slug, std::string_view label) {
  return "@" + std::string(slug) + " (" + std::string(label) + ")";
}

std::string web_after_read_ask(std::string_view who, std::string_view label,
                               std::string_view tool, std::string_view value) {
  return std::string(who) + " read from " + std::string(label) + " and now wants to " +
         (tool == "web_search" ? "search the web for" : "fetch") + ": " +
         detail::clip_chars(value, 2000);
}

Result<ToolOutput> hold_web_after_read(CoreState& core, const db::Agent& agent,
                                       std::string_view tool, std::string_view value) {
  std::string label = turn_read_mark(core, agent.id).value_or("");
  std::string trimmed(trim(value));
  bool fetch = tool == "web_fetch";
  if (trimmed.empty()) return tool_error(fetch ? "give a url" : "say what to search for");
  std::string ask = web_after_read_ask(to_upper(agent.slug), label, tool, trimmed);
  Json what = {{"read", label}, {"tool", std::string(tool)}, {"value", trimmed}};
  auto petition = VORLEN_TRY(
      detail::file_petition(core, agent.vorlen_id, agent.id, "web_after_read", ask, what));
  return tool_error("Held: this turn read from " + label +
                    ", so anything going out to the web waits for the human. Petition #" +
                    std::to_string(petition.id) +
                    " shows them exactly what would be sent; the result will arrive as a new "
                    "message. Carry on with something else or end your turn.");
}

}  // namespace vorlen::tools
