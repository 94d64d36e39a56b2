// A village's database from outside, read before it is opened; see
// village_file.h.
#include "core/db/village_file.h"

#include <string>
#include <vector>

#include "core/db/open.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

// No database of this program holds more entries in its schema.
constexpr std::int64_t kMaxSchemaEntries = 10'000;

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

}  // namespace

namespace {

// Whether a virtual table is a full-text index, as this program makes them:
// "CREATE VIRTUAL TABLE [IF NOT EXISTS] <name> USING fts5(...".
bool full_text_index(std::string_view name, std::string_view sql) {
  for (std::string_view exists : {"", "IF NOT EXISTS "}) {
    std::string head =
        "CREATE VIRTUAL TABLE " + std::string(exists) + std::string(name) + " USING fts5(";
    if (sql.starts_with(head)) return true;
  }
  return false;
}

Status read_and_ready(Connection& c) {
  // Functions with side effects are never run from the file's schema.
  VORLEN_TRY(c.exec("PRAGMA trusted_schema=OFF"));
  auto count = VORLEN_TRY(c.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master"));
  if (count > kMaxSchemaEntries) return refused("it holds too many tables");
  auto entries = VORLEN_TRY(c.query_all(
      "SELECT type, name, CASE WHEN sql LIKE 'CREATE VIRTUAL TABLE%' THEN substr(sql, 1, 400) "
      "ELSE '' END FROM sqlite_master"));
  std::vector<std::string> triggers;
  bool attachments = false;
  for (const Row& r : entries) {
    std::string type = VORLEN_TRY(r.get<std::string>(0));
    std::string name = VORLEN_TRY(r.get<std::string>(1));
    std::string virtual_sql = VORLEN_TRY(r.get<std::string>(2));
    if (type == "view") return refused("it holds a view, " + name);
    if (!virtual_sql.empty() && !full_text_index(name, virtual_sql)) {
      return refused("it holds a virtual table of another kind, " + name);
    }
    if (type == "trigger") triggers.push_back(std::move(name));
    if (type == "table" && name == "attachments") attachments = true;
  }
  auto generated =
      VORLEN_TRY(c.query_opt("SELECT m.name FROM sqlite_master m, pragma_table_xinfo(m.name) x "
                             "WHERE m.type='table' AND x.hidden IN (2, 3) LIMIT 1"));
  if (generated) {
    return refused("its table " + VORLEN_TRY(generated->get<std::string>(0)) +
                   " has a generated column");
  }
  if (attachments) {
    auto long_path = VORLEN_TRY(
        c.query_opt("SELECT id FROM attachments WHERE length(CAST(path AS BLOB)) > ? LIMIT 1",
                    {kMaxAttachmentPathBytes}));
    if (long_path) return refused("an attachment's path is longer than any Dunmir stores");
  }

  auto tx = VORLEN_TRY(Transaction::begin(c, true));
  for (const std::string& name : triggers) {
    VORLEN_TRY(c.exec("DROP TRIGGER IF EXISTS " + sql_name(name)));
  }
  return tx.commit();
}

}  // namespace

Status ready_village_file(const fs::path& file) {
  auto c = Connection::open(lossy_path_string(file), OpenOptions{.create = false});
  if (!c) return c.error();
  c->limit_time(std::chrono::duration_cast<std::chrono::milliseconds>(kVillageFileTimeLimit));
  c->limit_value_bytes(kMaxVillageFileValueBytes);
  Status ready = read_and_ready(*c);
  if (ready.ok()) return ready;
  auto code = sqlite_code(ready.error());
  if (code && code->primary == kSqliteInterrupt) {
    return refused("reading it took longer than " + std::to_string(kVillageFileTimeLimit.count()) +
                   " seconds");
  }
  if (code && code->primary == kSqliteTooBig) {
    return refused("it holds a value larger than " +
                   std::to_string(kMaxVillageFileValueBytes >> 20) + " MB");
  }
  return ready;
}

}  // namespace vorlen::db
