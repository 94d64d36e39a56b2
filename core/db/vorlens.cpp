#include "core/db/vorlens.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/base/json.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/platform/files.h"

namespace vorlen::db {

namespace {

// A JSON array of strings; nullopt for any other text.
std::optional<std::vector<std::string>> string_list(std::string_view text) {
  auto value = try_parse_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string list_text(const std::vector<std::string>& list) { return json_text(Json(list)); }

Result<Vorlen> vorlen_from_row(const Row& r) {
  Vorlen v;
  v.id = VORLEN_TRY(r.get<std::int64_t>(0));
  v.name = VORLEN_TRY(r.get<std::string>(1));
  v.x = VORLEN_TRY(r.get<double>(2));
  v.z = VORLEN_TRY(r.get<double>(3));
  v.created_at = VORLEN_TRY(r.get<std::string>(4));
  v.seed = VORLEN_TRY(r.get<std::int64_t>(5));
  return v;
}

Result<std::vector<Agent>> agents_of(Connection& c, std::string_view sql,
                                     const std::vector<Param>& params) {
  return c.query_map<Agent>(sql, params, agent_from_row);
}

}  // namespace

// ---- Settlements ----

Result<std::int64_t> insert_vorlen(Connection& c, std::string_view name, double x, double z) {
  VORLEN_TRY(c.execute("INSERT INTO vorlens(name,x,z,created_at) VALUES(?,?,?,?)",
                       {name, x, z, now_rfc3339()}));
  return c.last_insert_rowid();
}

Result<std::vector<Vorlen>> list_vorlens(Connection& c) {
  return c.query_map<Vorlen>("SELECT id,name,x,z,created_at,seed FROM vorlens ORDER BY id", {},
                             vorlen_from_row);
}

Status rename_vorlen(Connection& c, std::int64_t id, std::string_view name) {
  VORLEN_TRY(c.execute("UPDATE vorlens SET name=? WHERE id=?", {name, id}));
  return ok_status();
}

Status set_vorlen_seed(Connection& c, std::int64_t id, std::int64_t seed) {
  VORLEN_TRY(c.execute("UPDATE vorlens SET seed=? WHERE id=?", {seed, id}));
  return ok_status();
}

// ---- Agents ----

Result<Agent> agent_from_row(const Row& r) {
  Agent a;
  a.id = VORLEN_TRY(r.get<std::int64_t>("id"));
  a.vorlen_id = VORLEN_TRY(r.get<std::int64_t>("vorlen_id"));
  a.slug = VORLEN_TRY(r.get<std::string>("slug"));
  a.role = VORLEN_TRY(r.get<std::string>("role"));
  a.prompt = VORLEN_TRY(r.get<std::string>("prompt"));
  a.model = VORLEN_TRY(r.get<std::string>("model"));
  a.temperature = VORLEN_TRY(r.get<std::optional<double>>("temperature"));
  a.effort = VORLEN_TRY(r.get<std::optional<std::string>>("effort"));
  std::string tools = VORLEN_TRY(r.get<std::string>("tools"));
  a.tools = string_list(tools).value_or(std::vector<std::string>{});
  a.plot = VORLEN_TRY(r.get<std::int64_t>("plot"));
  a.is_mayor = VORLEN_TRY(r.get<bool>("is_mayor"));
  a.created_at = VORLEN_TRY(r.get<std::string>("created_at"));
  a.removed_at = VORLEN_TRY(r.get<std::optional<std::string>>("removed_at"));
  // Files from before merging existed have no `merged` column; anything
  // unreadable there means nothing was merged.
  if (auto i = r.index_of("merged")) {
    if (const auto* text = std::get_if<std::string>(&r.at(*i))) {
      a.merged = string_list(*text).value_or(std::vector<std::string>{});
    }
  }
  return a;
}

namespace {
constexpr std::string_view kAgentIdsFile = "agent-ids";
// From this on a kept number is taken for damage rather than an id: ids
// count up from 1, one per agent made, and the next one given must still be
// held exactly by every reader of ids (the page's JSON among them).
constexpr std::int64_t kMostAgentIds = (std::int64_t{1} << 53) - 1;

std::filesystem::path agent_ids_file(const Connection& c) {
  std::string db = c.file_name();
  if (db.empty()) return {};
  return std::filesystem::path(db).parent_path() / kAgentIdsFile;
}

// The largest id the folder has given; 0 when nothing readable is kept (a
// folder from before, or a damaged file: the database's own ids still hold).
std::int64_t given_agent_ids(const std::filesystem::path& file) {
  auto text = read_file_at_most(file, 32);
  if (!text || !*text) return 0;
  std::string_view t = trim(**text);
  if (t.empty() || t.size() > 18) return 0;
  std::int64_t n = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + (ch - '0');
  }
  return n < kMostAgentIds ? n : 0;
}

Status keep_given_agent_ids(const std::filesystem::path& file, std::int64_t id) {
  VORLEN_TRY(write_file_atomic(file, std::to_string(id) + "\n"));
  return ok_status();
}

Result<std::int64_t> largest_agent_id(Connection& c) {
  return c.query_value<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM agents");
}

}  // namespace

Status note_agent_ids(Connection& c) {
  std::filesystem::path file = agent_ids_file(c);
  if (file.empty()) return ok_status();
  std::int64_t largest = VORLEN_TRY(largest_agent_id(c));
  if (largest > given_agent_ids(file)) VORLEN_TRY(keep_given_agent_ids(file, largest));
  return ok_status();
}

Result<std::int64_t> insert_agent(Connection& c, std::int64_t vorlen_id, std::string_view slug,
                                  std::string_view role, std::string_view prompt,
                                  std::string_view model, const std::vector<std::string>& tools,
                                  bool is_mayor) {
  auto taken = VORLEN_TRY(c.query_value<std::int64_t>(
      "SELECT count(*) FROM agents WHERE vorlen_id=? AND slug=? AND removed_at IS NULL",
      {vorlen_id, slug}));
  if (taken > 0) return Error("there is already a cottage called " + std::string(slug));

  std::int64_t plot = 0;
  if (!is_mayor) {
    auto rows = VORLEN_TRY(c.query_all(
        "SELECT plot FROM agents WHERE vorlen_id=? AND removed_at IS NULL", {vorlen_id}));
    std::set<std::int64_t> used;
    for (const Row& r : rows) used.insert(VORLEN_TRY(r.get<std::int64_t>(0)));
    plot = 1;
    while (used.count(plot)) ++plot;
  }

  // The id is kept as given before its row goes in: a failure after leaves
  // an id unused, never one given twice.
  std::int64_t id = VORLEN_TRY(largest_agent_id(c));
  std::filesystem::path given = agent_ids_file(c);
  if (!given.empty()) {
    id = std::max(id, given_agent_ids(given)) + 1;
    VORLEN_TRY(keep_given_agent_ids(given, id));
  } else {
    ++id;
  }
  VORLEN_TRY(c.execute(
      "INSERT INTO agents(id,vorlen_id,slug,role,prompt,model,tools,plot,is_mayor,created_at)\n"
      "VALUES(?,?,?,?,?,?,?,?,?,?)",
      {id, vorlen_id, slug, role, prompt, model, list_text(tools), plot, is_mayor, now_rfc3339()}));
  return id;
}

Result<Agent> agent_by_id(Connection& c, std::int64_t id) {
  auto row = VORLEN_TRY(c.query_one("SELECT * FROM agents WHERE id=?", {id}));
  return agent_from_row(row);
}

Result<Agent> mayor_of(Connection& c, std::int64_t vorlen_id) {
  auto row = VORLEN_TRY(c.query_one(
      "SELECT * FROM agents WHERE vorlen_id=? AND is_mayor=1 AND removed_at IS NULL", {vorlen_id}));
  return agent_from_row(row);
}

Result<std::optional<Agent>> agent_by_handle(Connection& c, std::int64_t vorlen_id,
                                             std::string_view handle) {
  std::string_view h = trim(handle);
  while (!h.empty() && h.front() == '@') h.remove_prefix(1);
  std::string lowered = to_lower(h);

  std::string slug = lowered;
  if (auto slash = lowered.find('/'); slash != std::string::npos) {
    std::string place = lowered.substr(0, slash);
    slug = lowered.substr(slash + 1);
    // SQL's lower() folds only A to Z, so a name such as "Émile" would never
    // match its typed form; both sides are lower-cased here the same way.
    auto rows = VORLEN_TRY(c.query_all("SELECT id, name FROM vorlens ORDER BY id"));
    std::optional<std::int64_t> found;
    for (const Row& r : rows) {
      std::string name = VORLEN_TRY(r.get<std::string>(1));
      if (to_lower(name) == place) {
        found = VORLEN_TRY(r.get<std::int64_t>(0));
        break;
      }
    }
    if (!found) return std::optional<Agent>();
    vorlen_id = *found;
  }

  auto row = VORLEN_TRY(
      c.query_opt("SELECT * FROM agents WHERE vorlen_id=? AND slug=? AND removed_at IS NULL",
                  {vorlen_id, slug}));
  if (!row) return std::optional<Agent>();
  return std::optional<Agent>(VORLEN_TRY(agent_from_row(*row)));
}

Result<std::vector<Agent>> list_agents(Connection& c, bool include_removed) {
  if (include_removed) return agents_of(c, "SELECT * FROM agents ORDER BY vorlen_id, plot", {});
  return agents_of(c, "SELECT * FROM agents WHERE removed_at IS NULL ORDER BY vorlen_id, plot", {});
}

Status update_agent(Connection& c, const Agent& a) {
  VORLEN_TRY(c.execute(
      "UPDATE agents SET role=?, prompt=?, model=?, temperature=?, effort=?, tools=? WHERE id=?",
      {a.role, a.prompt, a.model, a.temperature, a.effort, list_text(a.tools), a.id}));
  return ok_status();
}

Status set_agent_slug(Connection& c, std::int64_t id, std::string_view slug) {
  VORLEN_TRY(c.execute("UPDATE agents SET slug=? WHERE id=?", {slug, id}));
  return ok_status();
}

Status set_agent_merged(Connection& c, std::int64_t id, const std::vector<std::string>& merged) {
  VORLEN_TRY(c.execute("UPDATE agents SET merged=? WHERE id=?", {list_text(merged), id}));
  return ok_status();
}

Status mark_agent_removed(Connection& c, std::int64_t id) {
  VORLEN_TRY(
      c.execute("UPDATE agents SET removed_at=? WHERE id=? AND is_mayor=0", {now_rfc3339(), id}));
  return ok_status();
}

Status replace_stock_text(Connection& c, std::string_view old_text, std::string_view new_text) {
  VORLEN_TRY(c.execute("UPDATE agents SET role=?2 WHERE role=?1", {old_text, new_text}));
  VORLEN_TRY(c.execute("UPDATE agents SET prompt=?2 WHERE prompt=?1", {old_text, new_text}));
  return ok_status();
}

// ---- Notes ----

Result<std::string> agent_notes(Connection& c, std::int64_t agent_id) {
  auto row = VORLEN_TRY(c.query_opt("SELECT body FROM notes WHERE agent_id=?", {agent_id}));
  if (!row) return std::string();
  return row->get<std::string>(0);
}

Status set_agent_notes(Connection& c, std::int64_t agent_id, std::string_view body) {
  VORLEN_TRY(c.execute(
      "INSERT INTO notes(agent_id,body,updated_at) VALUES(?,?,?)\n"
      "ON CONFLICT(agent_id) DO UPDATE SET body=excluded.body, updated_at=excluded.updated_at",
      {agent_id, body, now_rfc3339()}));
  return ok_status();
}

}  // namespace vorlen::db
