// A village's database from outside, read as rows into one of the
// program's own; see village_file.h.
//
// Two connections: `file` on the outside database, read-only and immutable
// (no journal of the file's is played back, nothing is written beside it),
// with `trusted_schema=OFF`, none of the program's functions, the time
// limit and the bound on values; `made` on the new database, built by the
// program's own schema statements. Only fixed names of the program's own
// are ever put into SQL text: the file's names are compared, never run.
#include "core/db/village_file.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/digest.h"
#include "core/base/text.h"
#include "core/db/goods.h"
#include "core/db/kv.h"
#include "core/db/migrate.h"
#include "core/db/open.h"
#include "core/db/persons_villages.h"
#include "core/db/records.h"
#include "core/db/schema.h"
#include "core/db/sqlite.h"
#include "core/db/vorlens.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

// No database of this program holds more entries in its schema, nor more
// text in their statements.
constexpr std::int64_t kMaxSchemaEntries = 10'000;
constexpr std::int64_t kMaxSchemaText = 4 << 20;

// What a reading carries beside the rows every village file gives.
struct Reading {
  // The village in place: its phones and pairing codes are this folder's,
  // those given since the newest restore it recorded.
  bool in_place = false;
  InPlaceHistory history;
  // The digest of the file, put in the village under kReadFromKey; none
  // when empty.
  std::string file_digest;
  std::chrono::milliseconds time_limit{};
};

// Tables of earlier versions that the migrations fold into later ones. The
// new database gets one, declared as those versions did, only when the
// file holds it.
struct OldTable {
  std::string_view name;
  std::string_view declaration;
};
constexpr OldTable kOldTables[] = {
    {"trees",
     "CREATE TABLE trees (vorlen_id INTEGER NOT NULL, growth INTEGER NOT NULL, planted_at TEXT NOT "
     "NULL)"},
};

// What grants a right (paired phones with their passkeys and push
// subscriptions, pairing codes): never taken from a file.
constexpr std::string_view kRightsTables[] = {"devices", "pair_codes"};

bool is_rights_table(std::string_view table) {
  return std::find(std::begin(kRightsTables), std::end(kRightsTables), table) !=
         std::end(kRightsTables);
}

Error refused(std::string_view why) {
  return Error(std::string(kNotAsDunmirWrites) + ": " + std::string(why));
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// SQLite compares names without regard to ASCII case.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The file as a URI SQLite opens read-only and immutable; every byte but
// the plainest is escaped, so no part of the path reads as a parameter.
std::string immutable_uri(const fs::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : file.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "?immutable=1";
}

// What the file's schema holds under each name (folded): "table",
// "shadow" (a full-text index's own table: plain rows all the same),
// "virtual" or "view".
Result<std::map<std::string, std::string>> file_tables(Connection& file) {
  auto count = VORLEN_TRY(file.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master"));
  if (count > kMaxSchemaEntries) return refused("it holds too many tables");
  std::map<std::string, std::string> out;
  for (const Row& r :
       VORLEN_TRY(file.query_all("SELECT name, type FROM pragma_table_list WHERE schema='main'"))) {
    std::string name = folded(VORLEN_TRY(r.get<std::string>(0)));
    std::string type = VORLEN_TRY(r.get<std::string>(1));
    auto [at, added] = out.emplace(name, type);
    // Two entries of one name: the one that is not plain decides.
    if (!added && (type == "virtual" || type == "view")) at->second = type;
  }
  return out;
}

// The columns of one of the program's tables in the new database, in order.
Result<std::vector<std::string>> made_columns(Connection& made, std::string_view table) {
  std::vector<std::string> out;
  for (const Row& r :
       VORLEN_TRY(made.query_all("SELECT name FROM pragma_table_info(?1, 'main')", {table}))) {
    out.push_back(VORLEN_TRY(r.get<std::string>(0)));
  }
  return out;
}

// The program's tables of the new database that a file's rows go into, in
// the order they are filled: the key-value entries first (the filling of
// the sessions keeps the largest session id given among them), then the
// rest. Left out: full-text indexes and their own tables, made again from
// the copied rows, and the tables of rights, which only the village in
// place may bring (`fill_rights`).
Result<std::vector<std::string>> tables_to_fill(Connection& made) {
  std::vector<std::string> tables;
  for (const Row& r : VORLEN_TRY(made.query_all(
           "SELECT name, type FROM pragma_table_list WHERE schema='main' AND name NOT LIKE "
           "'sqlite\\_%' ESCAPE '\\'"))) {
    std::string name = VORLEN_TRY(r.get<std::string>(0));
    std::string type = VORLEN_TRY(r.get<std::string>(1));
    // A full-text index is "virtual" and its own tables "shadow".
    if (type == "table") tables.push_back(std::move(name));
  }
  std::vector<std::string> out = {"kv"};
  for (const std::string& t : tables) {
    if (t == "kv" || is_rights_table(t)) continue;
    out.push_back(t);
  }
  return out;
}

// The bound on each of `columns` of the program's `table`.
std::vector<std::int64_t> value_bounds(std::string_view table,
                                       const std::vector<std::string>& columns) {
  std::vector<std::int64_t> out;
  for (const std::string& col : columns) out.push_back(village_value_bound(table, col));
  return out;
}

std::int64_t value_bytes(const Value& v) {
  if (const auto* text = std::get_if<std::string>(&v))
    return static_cast<std::int64_t>(text->size());
  if (const auto* blob = std::get_if<Blob>(&v))
    return static_cast<std::int64_t>(blob->bytes.size());
  return 0;
}

std::string mebibytes(std::int64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// "it holds a value larger than N MB in <table>.<column>" (or "in its table
// <table>" when the reading stopped before the column was known).
Error value_too_large(std::string_view table, std::optional<std::string_view> column,
                      std::int64_t bound) {
  return refused(std::string(kValueTooLarge) + " " + mebibytes(bound) + " in " +
                 (column ? std::string(table) + "." + std::string(*column)
                         : "its table " + std::string(table)));
}

// The values a column of the program's holds, by the type it declares: an
// INTEGER column whole numbers every reader holds exactly (a table's own
// id, which the ids given later follow, with room left above it), a TEXT
// column text, a REAL column numbers; NULL where the column allows it.
// SQLite keeps a value its column's affinity can't convert as it came (a
// blob in a column of text, a text in one of whole numbers), which every
// read of the program's would then fail on, at each start.
struct ColumnKind {
  std::string_view declared;
  std::string_view types;  // SQL list of the types it holds
  std::string_view holds;  // as the refusal says it
};
constexpr ColumnKind kColumnKinds[] = {
    {"INTEGER", "('integer', 'null')", "whole numbers"},
    {"TEXT", "('text', 'null')", "text"},
    {"REAL", "('real', 'integer', 'null')", "numbers"},
};

// The counters of the key-value entries (`key` a GLOB pattern), each within
// its bound: ids given, and the village's tallies, which only count up.
struct KvCounter {
  std::string_view key;
  std::int64_t most;
};
constexpr KvCounter kKvCounters[] = {
    {"session_ids", kMaxVillageFileId},           {"upload_key:*", kMaxVillageFileId},
    {"catches:*", kMaxVillageFileInteger},        {"coppice:*", kMaxVillageFileInteger},
    {"felled:*", kMaxVillageFileInteger},         {"quarry:*", kMaxVillageFileInteger},
    {"quarried:*", kMaxVillageFileInteger},       {"dock_wait:*", kMaxVillageFileInteger},
    {"boat:*", kMaxVillageFileInteger},           {"flock_queued:*", kMaxVillageFileInteger},
    {"flock_progress:*", kMaxVillageFileInteger}, {"flock_auto:*", kMaxVillageFileInteger},
};

// Refuses the rows copied into `table` of `made` when a value is not of a
// type or range its column holds (the first one found is named).
Status check_values(Connection& made, const std::string& table) {
  struct Column {
    std::string name;
    const ColumnKind* kind;
    bool own_id;
  };
  std::vector<Column> columns;
  int keys = 0;
  for (const Row& r : VORLEN_TRY(made.query_all(
           "SELECT name, upper(type), pk FROM pragma_table_info(?1, 'main')", {table}))) {
    std::string type = VORLEN_TRY(r.get<std::string>(1));
    const bool key = VORLEN_TRY(r.get<std::int64_t>(2)) > 0;
    keys += key ? 1 : 0;
    for (const ColumnKind& kind : kColumnKinds) {
      if (type == kind.declared) {
        columns.push_back({VORLEN_TRY(r.get<std::string>(0)), &kind, key && type == "INTEGER"});
      }
    }
  }
  // Only a table's one INTEGER key is its id.
  if (keys != 1) {
    for (Column& c : columns) c.own_id = false;
  }
  if (columns.empty()) return ok_status();
  std::string which = "CASE", type = "CASE", bad;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    const std::string name = sql_name(c.name);
    std::string test = "typeof(" + name + ") NOT IN " + std::string(c.kind->types);
    if (c.kind->declared == "INTEGER") {
      const std::int64_t most = c.own_id                            ? kMaxVillageFileId
                                : village_wide_count(table, c.name) ? INT64_MAX
                                                                    : kMaxVillageFileInteger;
      test += " OR " + name + " NOT BETWEEN " + std::to_string(-kMaxVillageFileInteger) + " AND " +
              std::to_string(most);
    }
    which += " WHEN " + test + " THEN " + std::to_string(i);
    type += " WHEN " + test + " THEN typeof(" + name + ")";
    bad += (bad.empty() ? "(" : " OR (") + test + ")";
  }
  auto found = VORLEN_TRY(made.query_opt("SELECT " + which + " END, " + type + " END FROM main." +
                                         sql_name(table) + " WHERE " + bad + " LIMIT 1"));
  if (!found) return ok_status();
  const Column& c = columns.at(static_cast<std::size_t>(VORLEN_TRY(found->get<std::int64_t>(0))));
  const std::string held = VORLEN_TRY(found->get<std::string>(1));
  const std::string where = "its " + table + "." + c.name + " holds ";
  if (held == "integer") return refused(where + "a number past any Dunmir keeps there");
  return refused(where + "a " + held + " value where Dunmir keeps " + std::string(c.kind->holds));
}

// Refuses the key-value entries copied into `made` when a counter's value
// is a number past its bound (a text that reads as no number counts as
// none, as every reader of it takes it).
Status check_kv_counters(Connection& made) {
  for (const KvCounter& counter : kKvCounters) {
    auto found = VORLEN_TRY(made.query_opt(
        "SELECT key FROM main.kv WHERE key GLOB ?1 AND CAST(value AS INTEGER) NOT BETWEEN ?2 AND "
        "?3 LIMIT 1",
        {counter.key, -kMaxVillageFileInteger, counter.most}));
    // Named by its pattern: the rest of the key is the file's, of any size.
    if (found) {
      std::string_view name = counter.key;
      if (name.ends_with('*')) name.remove_suffix(1);
      return refused("its count " + std::string(name) + " is past any Dunmir keeps");
    }
  }
  return ok_status();
}

// Refuses the rows copied into `table` of `made` when a goods column holds
// anything but goods as the program writes them there (`GoodsColumn`).
// SQLite's own reading bounds the entries and their counts first, nesting
// included, without building anything of the value; then each value is read
// as its users read it, which also refuses what SQLite lets by (text that is
// not UTF-8, a lone surrogate) and a name given twice.
Status check_goods(Connection& made, const std::string& table) {
  for (const GoodsColumn& g : kVillageGoodsColumns) {
    if (g.table != table) continue;
    const std::string col = sql_name(g.column);
    const std::string where = "its " + table + "." + std::string(g.column) +
                              " holds a value that is not goods as Dunmir writes them";
    const std::string skip_empty = g.may_be_empty ? " AND " + col + " <> ''" : "";
    // CASE, not OR: each test runs only once the one before passed, so
    // json_type never meets text that is not JSON.
    auto bad = VORLEN_TRY(made.query_opt(
        "SELECT 1 FROM main." + sql_name(table) + " WHERE " + col + " IS NOT NULL" + skip_empty +
            " AND CASE WHEN NOT json_valid(" + col + ") THEN 1 WHEN json_type(" + col +
            ") <> 'object' THEN 1 WHEN (SELECT count(*) FROM json_each(" + col +
            ")) > ?1 THEN 1 WHEN EXISTS (SELECT 1 FROM json_each(" + col +
            ") WHERE type <> 'integer' OR typeof(value) <> 'integer' OR value < ?2) THEN 1 ELSE "
            "0 END LIMIT 1",
        {kMaxGoodsEntries, g.least}));
    if (bad) return refused(where);
    // A name twice is read as one, whose count is either.
    Statement read = VORLEN_TRY(made.prepare(
        "SELECT " + col + ", (SELECT count(*) FROM json_each(" + col + ")) FROM main." +
        sql_name(table) + " WHERE " + col + " IS NOT NULL" + skip_empty));
    for (;;) {
      auto row = VORLEN_TRY(read.next());
      if (!row) break;
      auto goods = parse_goods(VORLEN_TRY(row->get<std::string>(0)));
      if (!goods ||
          static_cast<std::int64_t>(goods->size()) != VORLEN_TRY(row->get<std::int64_t>(1)))
        return refused(where);
    }
  }
  return ok_status();
}

// The names the person gives that every page, phone, label and log line
// shows in one line, each with its bound.
struct NameColumn {
  std::string_view table, column;
  std::size_t most;
};
constexpr NameColumn kNameColumns[] = {
    {"vorlens", "name", kVorlenNameReadChars},
    {"projects", "name", kProjectNameChars},
};

// Makes each name copied into `table` of `made` one the person could have
// given (`mend_name`): a file from elsewhere, or an earlier version that
// took any name, may hold line breaks, escapes or a name of megabytes. The
// name is mended, never the file refused: the village is the person's all
// the same.
Status mend_names(Connection& made, const std::string& table) {
  for (const NameColumn& n : kNameColumns) {
    if (n.table != table) continue;
    const std::string col = sql_name(n.column);
    std::vector<std::pair<std::int64_t, std::string>> mended;
    {
      Statement read =
          VORLEN_TRY(made.prepare("SELECT rowid, " + col + " FROM main." + sql_name(table)));
      for (;;) {
        auto row = VORLEN_TRY(read.next());
        if (!row) break;
        const std::string name = VORLEN_TRY(row->get<std::string>(1));
        std::string kept = mend_name(name, n.most);
        if (kept != name) {
          mended.emplace_back(VORLEN_TRY(row->get<std::int64_t>(0)), std::move(kept));
        }
      }
    }
    for (const auto& [rowid, kept] : mended) {
      VORLEN_TRY(made.execute("UPDATE main." + sql_name(table) + " SET " + col + "=? WHERE rowid=?",
                              {kept, rowid}));
    }
  }
  return ok_status();
}

// Copies the columns the program knows of `table` from the file's plain
// table of that name, when it has one. A table of rights that is anything
// but a plain table of the program's columns carries nothing: whatever
// stands in for it is not what this program paired.
Status copy_table(Connection& file, Connection& made, const std::string& table,
                  const std::map<std::string, std::string>& found) {
  auto it = found.find(folded(table));
  if (it == found.end()) return ok_status();  // an earlier version had none
  const bool rights = is_rights_table(table);
  if (rights && it->second != "table") return ok_status();
  if (it->second == "view") return refused("it holds a view, " + table);
  if (it->second == "virtual")
    return refused("its " + table + " is a virtual table, not a plain one");
  std::map<std::string, int> file_columns;  // folded name -> hidden
  for (const Row& r : VORLEN_TRY(
           file.query_all("SELECT name, hidden FROM pragma_table_xinfo(?1, 'main')", {table}))) {
    file_columns.emplace(folded(VORLEN_TRY(r.get<std::string>(0))),
                         static_cast<int>(VORLEN_TRY(r.get<std::int64_t>(1))));
  }
  std::vector<std::string> columns;
  for (const std::string& col : VORLEN_TRY(made_columns(made, table))) {
    auto f = file_columns.find(folded(col));
    if (f == file_columns.end()) continue;  // added later: its default
    // A value made by an expression of the file's on every read.
    if (f->second == 2 || f->second == 3) {
      if (rights) return ok_status();
      return refused("its table " + table + " has a generated column");
    }
    columns.push_back(col);
  }
  if (columns.empty()) return ok_status();

  std::string names, marks;
  for (const std::string& col : columns) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += sql_name(col);
    marks += "?";
  }
  // NOT INDEXED: the rows are read from the table itself, never through an
  // index of the file's, whose expression or collation would run.
  Statement read = VORLEN_TRY(
      file.prepare("SELECT " + names + " FROM main." + sql_name(table) + " NOT INDEXED"));
  Statement write = VORLEN_TRY(made.prepare("INSERT INTO main." + sql_name(table) + " (" + names +
                                            ") VALUES (" + marks + ")"));
  // No value is read past the largest bound of the table's columns, and
  // none is kept past its own column's.
  const std::vector<std::int64_t> bounds = value_bounds(table, columns);
  const std::int64_t most = *std::max_element(bounds.begin(), bounds.end());
  file.limit_value_bytes(static_cast<int>(most));
  std::vector<Param> params;
  for (;;) {
    auto row = read.next();
    if (!row) {
      if (auto code = sqlite_code(row.error()); code && code->primary == kSqliteTooBig) {
        return value_too_large(table, std::nullopt, most);
      }
      return row.error();
    }
    if (!*row) break;
    params.clear();
    for (std::size_t i = 0; i < (*row)->size(); ++i) {
      if (value_bytes((*row)->at(i)) > bounds[i])
        return value_too_large(table, columns[i], bounds[i]);
      params.emplace_back((*row)->at(i));
    }
    row->reset();  // the row's copy goes before the new database takes its own
    VORLEN_TRY(write.bind(params));
    if (Status stored = write.run(); !stored) {
      auto code = sqlite_code(stored.error());
      if (code && (code->primary == kSqliteConstraint || code->primary == kSqliteMismatch)) {
        return refused("a row of its table " + table + " does not fit: " + stored.error().render());
      }
      return stored;
    }
    VORLEN_TRY(write.reset());
  }
  VORLEN_TRY(check_values(made, table));
  VORLEN_TRY(check_goods(made, table));
  VORLEN_TRY(mend_names(made, table));
  if (table == "kv") VORLEN_TRY(check_kv_counters(made));
  return ok_status();
}

// The file's old tables that the migrations still fold in.
Status copy_old_tables(Connection& file, Connection& made,
                       const std::map<std::string, std::string>& found) {
  for (const OldTable& old : kOldTables) {
    if (!found.contains(std::string(old.name))) continue;
    VORLEN_TRY(made.exec(old.declaration));
    VORLEN_TRY(copy_table(file, made, std::string(old.name), found));
  }
  return ok_status();
}

// The largest id each AUTOINCREMENT table of the file ever gave, so that
// the new database never gives one again, also when its rows are gone.
Status copy_id_sequences(Connection& file, Connection& made,
                         const std::map<std::string, std::string>& found) {
  auto sequence = found.find("sqlite_sequence");
  if (sequence == found.end() || sequence->second != "table") return ok_status();
  for (const Row& r : VORLEN_TRY(made.query_all(
           "SELECT name FROM sqlite_master WHERE type='table' AND sql LIKE '%AUTOINCREMENT%'"))) {
    std::string table = VORLEN_TRY(r.get<std::string>(0));
    auto seq = VORLEN_TRY(
        file.query_opt("SELECT max(seq) FROM main.sqlite_sequence NOT INDEXED WHERE name=?1 AND "
                       "typeof(seq)='integer'",
                       {table}));
    if (!seq || seq->is_null(0)) continue;
    std::int64_t given = VORLEN_TRY(seq->get<std::int64_t>(0));
    if (given > kMaxVillageFileId) {
      return refused("the ids it gave in " + table + " are past any Dunmir gives");
    }
    VORLEN_TRY(
        made.execute("UPDATE sqlite_sequence SET seq=max(seq, ?1) WHERE name=?2", {given, table}));
    if (made.changes() == 0) {
      VORLEN_TRY(
          made.execute("INSERT INTO sqlite_sequence(name, seq) VALUES(?1, ?2)", {table, given}));
    }
  }
  return ok_status();
}

// How a phone's row says when it was paired, as this program writes it
// ("2025-03-04T09:15:02+01:00"): a text of another form (a word SQLite's
// date functions take for the clock, a bare number) says nothing.
constexpr std::string_view kPairedInOwnForm =
    "typeof(created_at)='text' AND created_at GLOB "
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9][+-][0-9][0-9]:"
    "[0-9][0-9]'";
// The longest a pairing code is good for from the moment it is given, in
// every version: a code given between the restore and now expires within
// this of now.
constexpr std::int64_t kLongestCodeLife = 600;

// "1 paired phone", "2 pairing codes".
std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The village in place's phones and pairing codes, from plain tables of
// the program's that no trigger of the file's names (one could have kept
// an earlier version's load from emptying them, or written a stranger's
// row at any later write). After the newest restore the folder recorded,
// only the rows it gave since: the phones whose row says they were paired
// between that restore and now, the pairing codes that expire within a
// code's life after it and of now. A backup that restore put in place
// whole brought any other row; none came by a load, which always kept the
// phones paired then. Answers what stayed behind; empty when nothing did.
Result<std::string> fill_rights(Connection& file, Connection& made, const InPlaceHistory& history,
                                const std::map<std::string, std::string>& found) {
  auto named = VORLEN_TRY(file.query_opt(
      "SELECT name FROM main.sqlite_master WHERE type='trigger' AND (sql LIKE '%devices%' "
      "OR sql LIKE '%pair_codes%') LIMIT 1"));
  if (named) {
    return std::string(
        "its paired phones and pairing codes were not carried (a trigger of the village's own "
        "names them): pair each phone again");
  }
  for (std::string_view table : kRightsTables) {
    Status copied = copy_table(file, made, std::string(table), found);
    if (copied) continue;
    // Phones or codes holding values Dunmir never writes stay behind, all
    // of them; the village comes along.
    if (!copied.error().render().starts_with(kNotAsDunmirWrites)) return copied.error();
    for (std::string_view emptied : kRightsTables) {
      VORLEN_TRY(made.exec("DELETE FROM main." + sql_name(emptied)));
    }
    return "its paired phones and pairing codes were not carried (" + copied.error().render() +
           "): pair each phone again";
  }
  if (!history.restored_at) return std::string();
  const std::int64_t since = *history.restored_at;
  VORLEN_TRY(made.execute("DELETE FROM main.devices WHERE NOT (" + std::string(kPairedInOwnForm) +
                              " AND unixepoch(created_at) BETWEEN ?1 AND ?2)",
                          {since, history.now}));
  const std::int64_t phones = made.changes();
  VORLEN_TRY(made.execute(
      "DELETE FROM main.pair_codes WHERE NOT (typeof(expires_at)='integer' AND expires_at > ?1 "
      "AND expires_at <= ?2)",
      {since, history.now + kLongestCodeLife}));
  const std::int64_t codes = made.changes();
  if (phones == 0 && codes == 0) return std::string();
  return counted(phones, "paired phone", "paired phones") + " and " +
         counted(codes, "pairing code", "pairing codes") +
         " were not carried: this data folder did not give them since the restore that set "
         "aside " +
         history.restore_folder + ", so they came with the backup it restored";
}

Result<std::string> read_rows(Connection& file, Connection& made, const Reading& reading) {
  // Functions with side effects are never run from the file's schema.
  VORLEN_TRY(file.exec("PRAGMA trusted_schema=OFF"));
  VORLEN_TRY(file.exec("PRAGMA query_only=ON"));
  const auto found = VORLEN_TRY(file_tables(file));

  // The village in place is replaced by this file once it answers, so the
  // file is on disk by then; any other reading's is when its caller uses
  // it, and its schema's many statements wait for no disk meanwhile.
  VORLEN_TRY(made.exec(reading.in_place ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
  // The program's schema as a fresh village has it before its data
  // migrations, which the open that follows runs as the file's markers say.
  VORLEN_TRY(create_schema(made));
  VORLEN_TRY(add_later_columns(made));
  // The file's rows as they stand: one of an earlier version may name a
  // row it no longer holds, and it is opened as such a village always was.
  VORLEN_TRY(made.exec("PRAGMA foreign_keys=OFF"));
  // The rows go straight into the file, not through a log first: its
  // journal keeps only the few pages of the schema it had before, so the
  // new database takes about the room of its rows, what the callers ask the
  // disk for (a log would take as much again before it is folded in). A
  // reading that fails leaves a file the caller removes, and the open that
  // follows puts the log back.
  VORLEN_TRY(made.exec("PRAGMA journal_mode=DELETE"));

  auto tx = VORLEN_TRY(Transaction::begin(made, true));
  for (const std::string& table : VORLEN_TRY(tables_to_fill(made))) {
    VORLEN_TRY(copy_table(file, made, table, found));
  }
  VORLEN_TRY(copy_old_tables(file, made, found));
  VORLEN_TRY(copy_id_sequences(file, made, found));
  // Only this reading says what file the village was read from.
  VORLEN_TRY(made.execute("DELETE FROM kv WHERE key=?", {kReadFromKey}));
  // The marks of file steps part way speak of the files of the folder the
  // village was kept in: the village in place keeps them.
  if (!reading.in_place) {
    VORLEN_TRY(made.execute("DELETE FROM kv WHERE key GLOB ? OR key GLOB ?",
                            {std::string(kMergeFilesKey) + "*",
                             std::string(kRemovalFilesKey) + "*"}));
  }
  if (!reading.file_digest.empty()) VORLEN_TRY(kv_set(made, kReadFromKey, reading.file_digest));
  auto long_path = VORLEN_TRY(
      made.query_opt("SELECT id FROM attachments WHERE length(CAST(path AS BLOB)) > ? LIMIT 1",
                     {kMaxAttachmentPathBytes}));
  if (long_path) return refused("an attachment's path is longer than any Dunmir stores");
  std::string rights_left;
  if (reading.in_place) rights_left = VORLEN_TRY(fill_rights(file, made, reading.history, found));
  VORLEN_TRY(tx.commit());
  return rights_left;
}

std::string megabytes(std::uint64_t bytes) {
  return std::to_string((bytes + 999'999) / 1'000'000) + " MB";
}

Result<std::string> read_with(const fs::path& from, const fs::path& into, const Reading& reading) {
  const auto limit = reading.time_limit;
  auto file = Connection::open(
      immutable_uri(from), OpenOptions{.read_only = true, .create = false, .own_functions = false});
  if (!file) return file.error();
  file->limit_time(limit);
  file->limit_value_bytes(kMaxVillageFileValueBytes);
  Result<std::string> read = [&]() -> Result<std::string> {
    auto made = VORLEN_TRY(Connection::open(lossy_path_string(into)));
    made.limit_time(limit);
    return read_rows(*file, made, reading);
  }();
  if (read.ok()) return read;
  auto code = sqlite_code(read.error());
  if (code && code->primary == kSqliteInterrupt) {
    return Error(std::string(kReadTookTooLong) + megabytes(bytes_with_log(from)) +
                 ") took longer than " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                 " seconds, the most a file of its size is given");
  }
  if (code && code->primary == kSqliteTooBig) {
    return refused(std::string(kValueTooLarge) + " " + mebibytes(kMaxVillageFileValueBytes));
  }
  return read;
}

// A column's value as text: empty for NULL.
Result<std::string> text_or_empty(const Row& row, std::size_t i) {
  auto value = VORLEN_TRY(row.get<std::optional<std::string>>(i));
  return value.value_or("");
}

}  // namespace

Result<FoundingRows> read_founding_rows(const fs::path& from, std::chrono::milliseconds most) {
  auto file = VORLEN_TRY(
      Connection::open(immutable_uri(from),
                       OpenOptions{.read_only = true, .create = false, .own_functions = false}));
  file.limit_time(most);
  file.limit_value_bytes(kMaxFoundingValueBytes);
  VORLEN_TRY(file.exec("PRAGMA trusted_schema=OFF"));
  VORLEN_TRY(file.exec("PRAGMA query_only=ON"));
  const auto found = VORLEN_TRY(file_tables(file));
  for (std::string_view table : {"vorlens", "agents"}) {
    auto it = found.find(std::string(table));
    if (it == found.end() || it->second != "table") {
      return refused("its " + std::string(table) + " is not a plain table");
    }
  }
  FoundingRows out;
  // NOT INDEXED: read from the tables themselves, never through an index
  // of the file's, whose expression or collation would run.
  auto settlement = VORLEN_TRY(file.query_opt(
      "SELECT id, CAST(id AS TEXT), CAST(created_at AS TEXT) FROM main.vorlens NOT INDEXED "
      "ORDER BY id LIMIT 1"));
  if (!settlement) return out;
  out.settlement_id = VORLEN_TRY(text_or_empty(*settlement, 1));
  out.settlement_at = VORLEN_TRY(text_or_empty(*settlement, 2));
  auto mayor = VORLEN_TRY(file.query_opt(
      "SELECT CAST(id AS TEXT), CAST(created_at AS TEXT) FROM main.agents NOT INDEXED "
      "WHERE vorlen_id=?1 AND is_mayor=1 ORDER BY id LIMIT 1",
      {Param(settlement->at(0))}));
  if (mayor) {
    out.mayor_id = VORLEN_TRY(text_or_empty(*mayor, 0));
    out.mayor_at = VORLEN_TRY(text_or_empty(*mayor, 1));
  }
  // Its identity, when the file has a plain key-value table: compared
  // byte by byte, never by a collation the file declares.
  if (auto kv = found.find("kv"); kv != found.end() && kv->second == "table") {
    auto entry = file.query_opt(
        "SELECT CAST(value AS TEXT) FROM main.kv NOT INDEXED WHERE key=?1 COLLATE BINARY "
        "LIMIT 1",
        {kVillageIdentityKey});
    if (entry.ok()) {
      auto value = *entry ? text_or_empty(**entry, 0) : Result<std::string>(std::string());
      if (value.ok()) out.identity = std::move(value).value();
    }
    auto secret =
        file.query_opt("SELECT 1 FROM main.kv NOT INDEXED WHERE key=?1 COLLATE BINARY LIMIT 1",
                       {kVillageSecretKey});
    out.secret = secret.ok() && secret->has_value();
  }
  // The columns of a plain table as its declaration lists them: nothing of
  // the file's runs. Columns that can't be read so tell nothing, as a view
  // would; the founding rows stand all the same.
  out.earlier_sessions = found.contains("earlier_sessions");
  if (auto says = found.find("pending_says"); says != found.end()) {
    out.says = says->second == "table" ? SaysTable::plain : SaysTable::other;
  }
  if (out.says == SaysTable::plain) {
    auto columns = file.query_all("SELECT name FROM pragma_table_xinfo('pending_says', 'main')");
    if (!columns.ok()) {
      out.says = SaysTable::other;
    } else {
      for (const Row& r : *columns) {
        auto name = text_or_empty(r, 0);
        if (!name.ok()) out.says = SaysTable::other;
        if (name.ok() && folded(*name) == "session_id") out.says_session = true;
      }
    }
  }
  return out;
}

std::uint64_t bytes_with_log(const fs::path& file) {
  std::uint64_t total = 0;
  for (const fs::path& p : {file, fs::path(file.native() + "-wal")}) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (!ec) total += size;
  }
  return total;
}

std::chrono::seconds village_file_time_limit(std::uint64_t bytes) {
  constexpr std::uint64_t kGigabyte = 1'000'000'000;
  const std::uint64_t most = std::chrono::seconds(kVillageFileMostTime).count();
  // Each gigabyte begun counts whole; counted so that no size overflows.
  const std::uint64_t gigabytes = bytes / kGigabyte + (bytes % kGigabyte != 0 ? 1 : 0);
  const std::uint64_t per = kVillageFileTimePerGigabyte.count();
  const std::uint64_t base = kVillageFileTimeLimit.count();
  if (gigabytes > (most - base) / per) return std::chrono::seconds(most);
  return std::chrono::seconds(base + gigabytes * per);
}

namespace {

// Set by tests only; below zero: none.
std::atomic<std::int64_t> rows_time_limit_ms{-1};

std::chrono::milliseconds rows_time_limit(std::chrono::seconds own) {
  const std::int64_t set = rows_time_limit_ms.load();
  if (set >= 0) return std::chrono::milliseconds(set);
  return std::chrono::duration_cast<std::chrono::milliseconds>(own);
}

}  // namespace

void detail::set_rows_time_limit(std::optional<std::chrono::milliseconds> most) {
  rows_time_limit_ms.store(most ? most->count() : -1);
}

Status read_village_rows(const fs::path& from, const fs::path& into) {
  VORLEN_TRY(read_with(
      from, into,
      Reading{.in_place = false,
              .file_digest = VORLEN_TRY(file_digest(from)),
              .time_limit = rows_time_limit(village_file_time_limit(bytes_with_log(from)))}));
  return ok_status();
}

Result<InPlaceRows> read_village_in_place_rows(const fs::path& from, const fs::path& into,
                                               const InPlaceHistory& history) {
  const std::chrono::seconds limit = std::max<std::chrono::seconds>(
      kVillageInPlaceTimeLimit, village_file_time_limit(bytes_with_log(from)));
  InPlaceRows out;
  out.rights_left = VORLEN_TRY(read_with(
      from, into,
      Reading{.in_place = true, .history = history, .time_limit = rows_time_limit(limit)}));
  return out;
}

Result<std::string> schema_digest(Connection& c) {
  // Read from the schema table itself, whose own shape is SQLite's.
  auto size =
      VORLEN_TRY(c.query_one("SELECT count(*), coalesce(sum(length(CAST(sql AS BLOB))), 0) FROM "
                             "main.sqlite_schema"));
  if (VORLEN_TRY(size.get<std::int64_t>(0)) > kMaxSchemaEntries ||
      VORLEN_TRY(size.get<std::int64_t>(1)) > kMaxSchemaText) {
    return std::string("unusual");
  }
  std::string text;
  for (const Row& r : VORLEN_TRY(
           c.query_all("SELECT type, name, tbl_name, coalesce(sql, '') FROM main.sqlite_schema "
                       "ORDER BY type, name"))) {
    for (std::size_t i = 0; i < 4; ++i) {
      std::string part = VORLEN_TRY(r.get<std::string>(i));
      // Each part with its length first, so no two schemas read alike.
      text += std::to_string(part.size()) + ":" + part;
    }
  }
  return sha256_hex(text);
}

Result<std::string> fold_log_and_digest_schema(const fs::path& path) {
  auto c = VORLEN_TRY(
      Connection::open(path.native(), OpenOptions{.create = false, .own_functions = false}));
  VORLEN_TRY(c.exec("PRAGMA trusted_schema=OFF"));
  VORLEN_TRY(c.busy_timeout(kBusyTimeoutMs));
  // Folding a large log in takes the time of its size.
  c.limit_time(std::chrono::duration_cast<std::chrono::milliseconds>(
      village_file_time_limit(bytes_with_log(path))));
  c.limit_value_bytes(kMaxVillageFileValueBytes);
  std::string digest = VORLEN_TRY(schema_digest(c));
  // Page by page: nothing of the schema runs. A database in another
  // journal mode answers that nothing was left to fold.
  VORLEN_TRY(checkpoint_database(c));
  return digest;
}

}  // namespace vorlen::db
