#include "core/db/migrate.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/db/kv.h"

namespace vorlen::db {

namespace {

struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

constexpr std::array<ColumnAddition, 9> kStoreColumns = {{
    {"vorlens", "seed", "INTEGER NOT NULL DEFAULT 0"},
    {"agents", "merged", "TEXT NOT NULL DEFAULT '[]'"},
    {"devices", "passkey_id", "TEXT"},
    {"devices", "passkey_key", "TEXT"},
    {"devices", "passkey_rp", "TEXT"},
    {"devices", "passkey_count", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "passkey_setup_until", "INTEGER"},
    {"pair_codes", "face_id", "INTEGER NOT NULL DEFAULT 1"},
    {"trade_escrow", "want", "TEXT NOT NULL DEFAULT ''"},
}};

constexpr std::array<ColumnAddition, 20> kWorkColumns = {{
    {"petitions", "task_id", "INTEGER"},
    {"petitions", "turn_id", "INTEGER"},
    {"turns", "resumed_by", "INTEGER"},
    {"turns", "ask_hash", "TEXT"},
    {"turns", "answer_hash", "TEXT"},
    {"turns", "ref_cost", "REAL NOT NULL DEFAULT 0"},
    {"turns", "actual_cost", "REAL NOT NULL DEFAULT 0"},
    {"turns", "cost_estimated", "INTEGER NOT NULL DEFAULT 0"},
    {"agents", "placed", "INTEGER NOT NULL DEFAULT 1"},
    {"construction", "plan_id", "INTEGER"},
    {"attachments", "ocr", "TEXT"},
    {"pending_says", "origin", "TEXT NOT NULL DEFAULT 'human'"},
    {"pending_says", "task_id", "INTEGER"},
    {"pending_says", "chain", "TEXT NOT NULL DEFAULT '[]'"},
    {"pending_says", "read_mark", "TEXT"},
    {"pending_says", "model", "TEXT"},
    {"pending_says", "session_id", "INTEGER"},
    {"pending_says", "retry", "INTEGER NOT NULL DEFAULT 0"},
    {"paused_work", "session_id", "INTEGER"},
    {"paused_work", "handed", "TEXT"},
}};

struct Cost {
  std::string_view resource;
  std::int64_t amount;
};

struct OldBuilding {
  std::string_view kind;
  std::vector<Cost> cost;
};

// The first economy's buildings and their base costs; a level-n building is
// refunded its base cost times 1 + 2 + ... + n.
const std::vector<OldBuilding>& old_buildings() {
  static const std::vector<OldBuilding> kTable = {
      {"granary", {{"lumber", 3}, {"stone", 2}}},
      {"sawmill", {{"stone", 3}, {"lumber", 2}}},
      {"masonry", {{"lumber", 4}, {"stone", 2}}},
      {"orchard", {{"seed_tree", 2}, {"lumber", 2}}},
      {"mill", {{"lumber", 4}, {"stone", 2}, {"wheat", 3}}},
      {"barn", {{"lumber", 6}, {"stone", 4}}},
      {"well", {{"stone", 5}}},
      {"workshop", {{"lumber", 5}, {"stone", 4}, {"wheat", 2}}},
      {"bakery", {{"wheat", 4}, {"stone", 4}, {"lumber", 2}}},
      {"market", {{"lumber", 8}, {"stone", 6}, {"wheat", 4}}},
      {"dock", {{"lumber", 6}}},
  };
  return kTable;
}

const OldBuilding* old_building(std::string_view kind) {
  for (const OldBuilding& b : old_buildings()) {
    if (b.kind == kind) return &b;
  }
  return nullptr;
}

std::string old_kind_list() {
  std::string list;
  for (const OldBuilding& b : old_buildings()) {
    if (!list.empty()) list += ",";
    list += "'" + std::string(b.kind) + "'";
  }
  return list;
}

Status add_stock(Connection& c, std::int64_t vorlen_id, std::string_view resource,
                 std::int64_t amount) {
  if (amount == 0) return ok_status();
  VORLEN_TRY(
      c.execute("INSERT INTO stock(vorlen_id,resource,amount) VALUES(?1,?2,?3) "
                "ON CONFLICT(vorlen_id,resource) DO UPDATE SET amount=amount+excluded.amount",
                {vorlen_id, resource, amount}));
  return ok_status();
}

Result<bool> table_exists(Connection& c, std::string_view name) {
  auto n = VORLEN_TRY(c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", {name}));
  return n > 0;
}

Status fold_trees_into_plantings(Connection& c) {
  if (!VORLEN_TRY(table_exists(c, "trees"))) return ok_status();
  auto tx = VORLEN_TRY(Transaction::begin(c));
  VORLEN_TRY(
      c.execute("INSERT INTO plantings(vorlen_id, kind, growth, planted_at) "
                "SELECT vorlen_id, 'tree', growth, planted_at FROM trees"));
  VORLEN_TRY(c.execute("DROP TABLE trees"));
  return tx.commit();
}

// Tree seeds were once stocked as "seed". A settlement may hold both names
// (an older file written after a partial rename); a plain rename would then
// break the (vorlen_id, resource) key and fail every open, so the amounts
// are added together and the old row goes, in one step.
Status merge_old_seed_stock(Connection& c) {
  auto sp = VORLEN_TRY(Savepoint::begin(c, "merge_seed"));
  VORLEN_TRY(
      c.execute("INSERT INTO stock(vorlen_id, resource, amount) "
                "SELECT vorlen_id, 'seed_tree', amount FROM stock WHERE resource='seed' "
                "ON CONFLICT(vorlen_id, resource) DO UPDATE SET amount=amount+excluded.amount"));
  VORLEN_TRY(c.execute("DELETE FROM stock WHERE resource='seed'"));
  return sp.release();
}

Status convert_growth_units(Connection& c) {
  auto marker = VORLEN_TRY(kv_get(c, "growth_units"));
  if (marker && *marker == "tends") return ok_status();
  auto tx = VORLEN_TRY(Transaction::begin(c));
  VORLEN_TRY(c.execute(
      "UPDATE plantings SET growth = MIN(growth / 133, CASE kind WHEN 'grain' THEN 60 ELSE 150 "
      "END)"));
  VORLEN_TRY(c.execute("INSERT OR REPLACE INTO kv(key, value) VALUES('growth_units', 'tends')"));
  return tx.commit();
}

Status refund_first_economy(Connection& c) {
  auto marker = VORLEN_TRY(kv_get(c, "economy"));
  if (marker && *marker == "v2") return ok_status();
  auto tx = VORLEN_TRY(Transaction::begin(c));

  struct Building {
    std::int64_t vorlen_id;
    std::string kind;
    std::int64_t level;
  };
  std::vector<Building> buildings;
  for (const Row& r :
       VORLEN_TRY(c.query_all("SELECT vorlen_id, kind, count FROM buildings WHERE count > 0"))) {
    buildings.push_back({VORLEN_TRY(r.get<std::int64_t>(0)), VORLEN_TRY(r.get<std::string>(1)),
                         VORLEN_TRY(r.get<std::int64_t>(2))});
  }
  for (const Building& b : buildings) {
    const OldBuilding* old = old_building(b.kind);
    if (!old) continue;
    std::int64_t levels = std::min<std::int64_t>(b.level, 3);
    for (std::int64_t i = 1; i <= levels; ++i) {
      for (const Cost& cost : old->cost) {
        // Tree seeds are gone from the economy; they come back as lumber.
        std::string_view resource = cost.resource == "seed_tree" ? "lumber" : cost.resource;
        VORLEN_TRY(add_stock(c, b.vorlen_id, resource, cost.amount * i));
      }
    }
    VORLEN_TRY(
        c.execute("DELETE FROM buildings WHERE vorlen_id=? AND kind=?", {b.vorlen_id, b.kind}));
  }

  for (const Row& r :
       VORLEN_TRY(c.query_all("SELECT vorlen_id, growth FROM plantings WHERE kind='tree'"))) {
    std::int64_t vorlen_id = VORLEN_TRY(r.get<std::int64_t>(0));
    std::int64_t growth = VORLEN_TRY(r.get<std::int64_t>(1));
    VORLEN_TRY(add_stock(c, vorlen_id, "lumber", growth < 150 ? 1 : 3));
  }
  VORLEN_TRY(c.execute("DELETE FROM plantings WHERE kind='tree'"));

  for (const Row& r : VORLEN_TRY(c.query_all(
           "SELECT vorlen_id, amount FROM stock WHERE resource='seed_tree' AND amount > 0"))) {
    std::int64_t vorlen_id = VORLEN_TRY(r.get<std::int64_t>(0));
    std::int64_t amount = VORLEN_TRY(r.get<std::int64_t>(1));
    VORLEN_TRY(add_stock(c, vorlen_id, "lumber", amount));
  }
  VORLEN_TRY(c.execute("DELETE FROM stock WHERE resource='seed_tree'"));
  VORLEN_TRY(c.execute("INSERT OR REPLACE INTO kv(key, value) VALUES('economy', 'v2')"));
  return tx.commit();
}

// Old files kept the last road print of each pair of cottages in kv under
// "road_last:<from>:<to>"; they move into `road_prints`.
Status move_road_prints(Connection& c) {
  auto rows = VORLEN_TRY(c.query_all("SELECT key, value FROM kv WHERE key LIKE 'road_last:%'"));
  constexpr std::string_view kPrefix = "road_last:";
  for (const Row& r : rows) {
    std::string key = VORLEN_TRY(r.get<std::string>(0));
    std::string print = VORLEN_TRY(r.get<std::string>(1));
    std::string_view rest = key;
    while (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      auto from = parse_decimal_i64(rest.substr(0, colon));
      auto to = parse_decimal_i64(rest.substr(colon + 1));
      if (from && to) {
        VORLEN_TRY(
            c.execute("INSERT OR IGNORE INTO road_prints(from_id, to_id, print) VALUES(?,?,?)",
                      {*from, *to, print}));
      }
    }
    VORLEN_TRY(c.execute("DELETE FROM kv WHERE key=?", {key}));
  }
  return ok_status();
}

// Every settlement has a project by now, so an agent whose settlement has
// none is one whose settlement row is gone (a file written before foreign
// keys were enforced). Its sessions cannot be given a conversation; they are
// skipped, each such agent named once on standard error, rather than failing
// every start of the program.
Status report_agents_without_settlement(Connection& c) {
  auto rows = VORLEN_TRY(c.query_all(
      "SELECT DISTINCT a.id, a.vorlen_id FROM sessions s JOIN agents a ON a.id = s.agent_id\n"
      "WHERE NOT EXISTS (SELECT 1 FROM conversations c WHERE c.session_id = s.id)\n"
      "AND NOT EXISTS (SELECT 1 FROM projects p WHERE p.vorlen_id = a.vorlen_id)\n"
      "ORDER BY a.id"));
  for (const Row& r : rows) {
    std::int64_t agent = VORLEN_TRY(r.get<std::int64_t>(0));
    std::int64_t vorlen = VORLEN_TRY(r.get<std::int64_t>(1));
    std::fprintf(stderr,
                 "agent %lld belongs to settlement %lld, which is missing; its chats were left "
                 "out of the projects\n",
                 static_cast<long long>(agent), static_cast<long long>(vorlen));
  }
  return ok_status();
}

}  // namespace

Status add_column_if_missing(Connection& c, std::string_view table, std::string_view column,
                             std::string_view declaration) {
  auto n = VORLEN_TRY(c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info('" + std::string(table) + "') WHERE name=?",
      {column}));
  if (n > 0) return ok_status();
  return c.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                std::string(declaration));
}

Status add_later_columns(Connection& c) {
  for (const ColumnAddition& a : kStoreColumns) {
    VORLEN_TRY(add_column_if_missing(c, a.table, a.column, a.declaration));
  }
  for (const ColumnAddition& a : kWorkColumns) {
    VORLEN_TRY(add_column_if_missing(c, a.table, a.column, a.declaration));
  }
  return ok_status();
}

Status migrate_database(Connection& c) {
  for (const ColumnAddition& a : kStoreColumns) {
    VORLEN_TRY(add_column_if_missing(c, a.table, a.column, a.declaration));
  }
  VORLEN_TRY(fold_trees_into_plantings(c));
  VORLEN_TRY(merge_old_seed_stock(c));
  VORLEN_TRY(c.execute("UPDATE buildings SET count = MIN(count, 3) WHERE kind IN (" +
                       old_kind_list() + ")"));
  VORLEN_TRY(convert_growth_units(c));
  return refund_first_economy(c);
}

Status migrate_work(Connection& c) {
  for (const ColumnAddition& a : kWorkColumns) {
    VORLEN_TRY(add_column_if_missing(c, a.table, a.column, a.declaration));
  }
  VORLEN_TRY(move_road_prints(c));

  auto marker = VORLEN_TRY(kv_get(c, "work"));
  if (marker && *marker == "work-v1") return ok_status();

  auto tx = VORLEN_TRY(Transaction::begin(c));
  std::string now = now_rfc3339();
  VORLEN_TRY(c.execute(
      "INSERT INTO projects(vorlen_id, name, created_at)\n"
      "SELECT v.id, 'General', ?1 FROM vorlens v WHERE NOT EXISTS (SELECT 1 FROM projects p WHERE "
      "p.vorlen_id = v.id)",
      {now}));
  VORLEN_TRY(report_agents_without_settlement(c));
  VORLEN_TRY(c.execute(
      "INSERT INTO conversations(project_id, agent_id, session_id, created_at)\n"
      "SELECT (SELECT MIN(p.id) FROM projects p WHERE p.vorlen_id = a.vorlen_id), s.agent_id, "
      "s.id, s.started_at\n"
      "FROM sessions s JOIN agents a ON a.id = s.agent_id\n"
      "WHERE NOT EXISTS (SELECT 1 FROM conversations c WHERE c.session_id = s.id)\n"
      "AND EXISTS (SELECT 1 FROM projects p WHERE p.vorlen_id = a.vorlen_id)"));
  VORLEN_TRY(c.execute("DELETE FROM kv WHERE key LIKE 'always_allow:%'"));
  VORLEN_TRY(c.execute("INSERT OR REPLACE INTO kv(key, value) VALUES('work', ?1)", {"work-v1"}));
  return tx.commit();
}

Status forget_deleted_chats(Connection& c) {
  auto marker = VORLEN_TRY(kv_get(c, "chat_ends"));
  if (marker && *marker == "v1") return ok_status();
  auto tx = VORLEN_TRY(Transaction::begin(c));
  // The session's id is the digits after the key's first colon.
  VORLEN_TRY(c.exec(
      "DELETE FROM kv WHERE (key GLOB 'ctx:[0-9]*' OR key GLOB 'sys:[0-9]*' OR key GLOB "
      "'tools:[0-9]*' OR key GLOB 'ctxshare:[0-9]*' OR key GLOB 'cc:[0-9]*' OR key GLOB "
      "'chatgpt:[0-9]*' OR key GLOB 'gemini:[0-9]*') AND CAST(substr(key, instr(key, ':') + 1) "
      "AS INTEGER) NOT IN (SELECT id FROM sessions);\n"
      "DELETE FROM earnings WHERE session_id NOT IN (SELECT id FROM sessions);\n"
      "DELETE FROM alternatives WHERE session_id NOT IN (SELECT id FROM sessions);\n"
      "DELETE FROM attachments WHERE conversation_id NOT IN (SELECT id FROM conversations WHERE "
      "session_id IN (SELECT id FROM sessions));\n"
      "DELETE FROM conversations WHERE session_id NOT IN (SELECT id FROM sessions);\n"
      "UPDATE tasks SET conversation_id=NULL WHERE conversation_id NOT IN (SELECT id FROM "
      "conversations);"));
  VORLEN_TRY(c.execute("INSERT OR REPLACE INTO kv(key, value) VALUES('chat_ends', 'v1')"));
  return tx.commit();
}

Status mark_kept_try_agains(Connection& c) {
  auto marker = VORLEN_TRY(kv_get(c, "try_again_rows"));
  if (marker && *marker == "v1") return ok_status();
  auto tx = VORLEN_TRY(Transaction::begin(c));
  // A version that kept a "Try again" before kept messages said so wrote
  // its row in the step that settled the fault, with the fault's words and
  // sender: for each approved fault, the agent's first kept message of
  // those words and that sender written as the fault was settled. Without
  // the mark it runs as a new message of the person's, and its words are
  // stored a second time under the copy its failed turn stored. The sender
  // is read from the fault as the answer reads it; a detail that is no
  // JSON names no words, and nothing is marked for it.
  VORLEN_TRY(c.exec(
      "UPDATE pending_says SET retry=1 WHERE retry=0 AND id IN (\n"
      "SELECT (SELECT s.id FROM pending_says s WHERE s.agent_id=f.agent_id AND s.text=f.words "
      "AND s.origin=f.sender AND julianday(s.created_at) BETWEEN julianday(f.resolved_at) AND "
      "julianday(f.resolved_at)+5.0/86400 ORDER BY s.id LIMIT 1)\n"
      "FROM (SELECT agent_id, resolved_at,\n"
      "  CASE WHEN json_valid(detail) THEN json_extract(detail,'$.message') END AS words,\n"
      "  CASE WHEN NOT json_valid(detail) THEN NULL\n"
      "    WHEN json_type(detail,'$.from')='object' AND json_type(detail,'$.from.id')='integer' "
      "AND json_type(detail,'$.from.slug')='text' THEN 'agent:'||json_extract(detail,"
      "'$.from.id')||':'||json_extract(detail,'$.from.slug')\n"
      "    WHEN json_type(detail,'$.from')='text' AND json_extract(detail,'$.from')='system' "
      "THEN 'system'\n"
      "    ELSE 'human' END AS sender\n"
      "  FROM petitions WHERE kind='fault' AND status='approved' AND agent_id IS NOT NULL) f\n"
      "WHERE typeof(f.words)='text')"));
  VORLEN_TRY(c.execute("INSERT OR REPLACE INTO kv(key, value) VALUES('try_again_rows', 'v1')"));
  return tx.commit();
}

Result<bool> needs_work_snapshot(Connection& c) {
  auto has_kv = VORLEN_TRY(c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='kv'"));
  if (has_kv == 0) return false;
  auto work = VORLEN_TRY(c.query_opt("SELECT value FROM kv WHERE key='work'"));
  if (work) {
    auto value = VORLEN_TRY(work->get<std::optional<std::string>>(0));
    if (value && *value == "work-v1") return false;
  }
  auto has_vorlens = VORLEN_TRY(c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vorlens'"));
  if (has_vorlens < 1) return false;
  auto settlements = VORLEN_TRY(c.query_value<std::int64_t>("SELECT COUNT(*) FROM vorlens"));
  return settlements > 0;
}

}  // namespace vorlen::db
