// Copies from connectors; see connector_copies.h.
#include "core/work/connector_copies.h"

#include "core/db/vorlens.h"

namespace vorlen::work {

Json ConnectorCopies::to_json() const {
  Json notes_json = Json::array();
  for (const auto& n : notes) notes_json.push_back(Json{{"id", n.id}, {"title", n.title}});
  return Json{{"agent_notes", agent_notes}, {"notes", std::move(notes_json)}};
}

std::string contains_pattern(std::string_view name) {
  std::string out = "%";
  for (char ch : name) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

Result<ConnectorCopies> connector_copies(db::Connection& c, std::string_view name) {
  ConnectorCopies out;
  // "%%" would match every mark.
  if (name.empty()) return out;
  std::string pattern = contains_pattern(name);
  out.notes = VORLEN_TRY(c.query_map<CopiedNote>(
      "SELECT l.id, l.title FROM library l JOIN kv ON kv.key = 'library_read:' || l.id "
      "WHERE kv.value LIKE ? ESCAPE '\\' ORDER BY l.id",
      {pattern}, [](const db::Row& r) -> Result<CopiedNote> {
        CopiedNote n;
        n.id = VORLEN_TRY(r.get<std::int64_t>(0));
        n.title = VORLEN_TRY(r.get<std::string>(1));
        return n;
      }));
  // 12 is the first position after the 11 characters of "notes_read:".
  out.agent_notes = VORLEN_TRY(c.query_map<std::int64_t>(
      "SELECT CAST(substr(key, 12) AS INTEGER) FROM kv "
      "WHERE key LIKE 'notes\\_read:%' ESCAPE '\\' AND value LIKE ? ESCAPE '\\'",
      {pattern}, [](const db::Row& r) { return r.get<std::int64_t>(0); }));
  return out;
}

Result<std::int64_t> purge_connector_copies(db::Connection& c, std::string_view name) {
  ConnectorCopies copies = VORLEN_TRY(connector_copies(c, name));
  std::int64_t removed = 0;
  for (const auto& n : copies.notes) {
    removed += VORLEN_TRY(c.execute("DELETE FROM library WHERE id=?", {n.id}));
    VORLEN_TRY(c.execute("DELETE FROM kv WHERE key=?", {"library_read:" + std::to_string(n.id)}));
  }
  for (std::int64_t agent_id : copies.agent_notes) {
    VORLEN_TRY(db::set_agent_notes(c, agent_id, ""));
    VORLEN_TRY(c.execute("DELETE FROM kv WHERE key=?", {"notes_read:" + std::to_string(agent_id)}));
    ++removed;
  }
  return removed;
}

}  // namespace vorlen::work
