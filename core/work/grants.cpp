// Paused work and project grants; see grants.h.
#include "core/work/grants.h"

#include <cstdint>

#include "core/base/time.h"
#include "core/db/sessions.h"

namespace vorlen::work {

namespace {

constexpr std::string_view kPausedColumns =
    "SELECT id, agent_id, task_id, origin, text, chain, resumes, boot, created_at, session_id, "
    "handed FROM paused_work";

Result<PausedWork> paused_from_row(const db::Row& r) {
  PausedWork p;
  p.id = VORLEN_TRY(r.get<std::int64_t>(0));
  p.agent_id = VORLEN_TRY(r.get<std::int64_t>(1));
  p.task_id = VORLEN_TRY(r.get<std::optional<std::int64_t>>(2));
  p.origin = VORLEN_TRY(r.get<std::string>(3));
  p.text = VORLEN_TRY(r.get<std::string>(4));
  p.chain = parse_chain(VORLEN_TRY(r.get<std::string>(5)));
  p.resumes = VORLEN_TRY(r.get<std::int64_t>(6)) != 0;
  p.boot = VORLEN_TRY(r.get<std::string>(7));
  p.created_at = VORLEN_TRY(r.get<std::string>(8));
  p.session_id = VORLEN_TRY(r.get<std::optional<std::int64_t>>(9));
  p.handed = VORLEN_TRY(r.get<std::optional<std::string>>(10));
  return p;
}

}  // namespace

OrderedJson PausedWork::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["agent_id"] = agent_id;
  j["task_id"] = task_id ? OrderedJson(*task_id) : OrderedJson(nullptr);
  j["origin"] = origin;
  j["text"] = text;
  j["chain"] = chain;
  j["resumes"] = resumes;
  j["boot"] = boot;
  j["created_at"] = created_at;
  return j;
}

std::string chain_text(const std::vector<std::int64_t>& chain) {
  std::string out = "[";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(chain[i]);
  }
  out += ']';
  return out;
}

std::vector<std::int64_t> parse_chain(std::string_view text) {
  if (text.size() > kMaxChainTextBytes) return {};
  auto v = try_parse_json(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::int64_t> out;
  for (const Json& e : *v) {
    if (e.is_number_unsigned()) {
      if (e.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
      out.push_back(static_cast<std::int64_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer()) {
      out.push_back(e.get<std::int64_t>());
    } else {
      return {};
    }
  }
  return out;
}

Result<std::int64_t> insert_paused_work(db::Connection& c, std::int64_t agent_id,
                                        std::optional<std::int64_t> task_id,
                                        std::string_view origin, std::string_view text,
                                        const std::vector<std::int64_t>& chain, bool resumes,
                                        std::string_view boot) {
  VORLEN_TRY(c.execute(
      "INSERT INTO paused_work(agent_id, task_id, origin, text, chain, resumes, boot, "
      "created_at, session_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8," +
          std::string(db::kChatOfAgent) + ")",
      {agent_id, task_id, origin, text, chain_text(chain), resumes ? 1 : 0, boot, now_rfc3339()}));
  return c.last_insert_rowid();
}

Result<std::vector<PausedWork>> select_paused_work(db::Connection& c, std::string_view boot,
                                                   bool all,
                                                   std::optional<std::int64_t> due_before) {
  // The stamps carry the offset in force when each row was written, so the
  // age test compares instants, not texts.
  return c.query_map<PausedWork>(
      std::string(kPausedColumns) +
          " WHERE (handed IS NULL OR handed<>?2) AND (?1 OR boot=?2 OR handed IS NOT NULL OR "
          "(?3 IS NOT NULL AND unixepoch(created_at) < ?3)) ORDER BY id",
      {all, boot, due_before}, paused_from_row);
}

Status set_paused_work_handed(db::Connection& c, std::int64_t id,
                              const std::optional<std::string>& by) {
  VORLEN_TRY(c.execute("UPDATE paused_work SET handed=? WHERE id=?", {by, id}));
  return ok_status();
}

Status forget_paused_hand_overs(db::Connection& c, std::string_view boot) {
  VORLEN_TRY(
      c.execute("UPDATE paused_work SET handed=? WHERE handed=?", {kHandedIntoGoneInbox, boot}));
  return ok_status();
}

Result<bool> hold_paused_work_again(db::Connection& c, std::int64_t id, std::string_view boot) {
  return VORLEN_TRY(
             c.execute("UPDATE paused_work SET handed=NULL, boot=? WHERE id=?", {boot, id})) > 0;
}

Result<bool> delete_paused_work(db::Connection& c, std::int64_t id) {
  return VORLEN_TRY(c.execute("DELETE FROM paused_work WHERE id=?", {id})) > 0;
}

Status delete_handed_paused_work(db::Connection& c) {
  VORLEN_TRY(c.execute("DELETE FROM paused_work WHERE handed IS NOT NULL"));
  return ok_status();
}

Result<std::vector<PausedWork>> list_paused_work(db::Connection& c, std::int64_t most) {
  // SQLite reads a negative limit as none.
  return c.query_map<PausedWork>(std::string(kPausedColumns) + " ORDER BY id LIMIT ?", {most},
                                 paused_from_row);
}

Result<bool> add_grant(db::Connection& c, std::int64_t project_id, std::string_view kind,
                       std::string_view value, std::string_view boot) {
  std::int64_t n = VORLEN_TRY(c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM grants WHERE project_id=? AND kind=? AND value=? AND boot=?",
      {project_id, kind, value, boot}));
  if (n > 0) return false;
  VORLEN_TRY(
      c.execute("INSERT INTO grants(project_id, kind, value, boot, created_at) VALUES(?,?,?,?,?)",
                {project_id, kind, value, boot, now_rfc3339()}));
  return true;
}

Status delete_grant(db::Connection& c, std::int64_t project_id, std::string_view kind,
                    std::string_view value) {
  VORLEN_TRY(c.execute("DELETE FROM grants WHERE project_id=? AND kind=? AND value=?",
                       {project_id, kind, value}));
  return ok_status();
}

Result<std::vector<ProjectGrant>> project_grants(db::Connection& c, std::int64_t project_id,
                                                 std::string_view boot) {
  return c.query_map<ProjectGrant>(
      "SELECT kind, value FROM grants WHERE project_id=? AND boot=? ORDER BY id",
      {project_id, boot}, [](const db::Row& r) -> Result<ProjectGrant> {
        return ProjectGrant{VORLEN_TRY(r.get<std::string>(0)), VORLEN_TRY(r.get<std::string>(1))};
      });
}

Result<std::int64_t> drop_stale_grants(db::Connection& c, std::string_view boot) {
  return c.execute("DELETE FROM grants WHERE boot<>?", {boot});
}

}  // namespace vorlen::work
