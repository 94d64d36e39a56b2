// A restored village's connectors made to fit this computer; see
// backup_internal.h.
//
// A connector's tokens live in this computer's vault and never travel in a
// backup, while the `connectors` table that says where each one is sent
// does. So the restored table is matched to this computer at the moment it
// takes the village's place:
//   - a connector this computer has keeps this computer's row, address and
//     all, and one this computer has that the backup lacks stays;
//   - a connector only the backup has comes along (the person's own, on a
//     new computer whose vault is empty), unless the vault holds a token
//     under its name, read or write: then its row is left out, so that no
//     address from a file steers that token. The token stays in the vault,
//     and the person sets the connector up again where they mean it to go.
// The village replaced is read as it stood, its log included; when it
// can't be read, nothing tells which connectors are this computer's, and
// the rule on tokens alone decides.
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "core/backup/backup_internal.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/db/village_file.h"
#include "core/vault/vault.h"

namespace vorlen::backup::detail {

namespace fs = std::filesystem;

namespace {

// The vault entry of a pasted write token ("<connector>.write"), beside
// the read token under the connector's own name.
constexpr std::string_view kWriteTokenSuffix = ".write";

// A row of this computer's table that the program itself could have
// written: three texts, none past what any column of a village holds.
std::string own_row_filter() {
  const auto bound = [](std::string_view column) {
    return std::to_string(db::village_value_bound("connectors", column));
  };
  std::string out;
  for (std::string_view column : {"name", "base_url", "created_at"}) {
    if (!out.empty()) out += " AND ";
    const std::string c(column);
    out += "typeof(" + c + ")='text' AND length(CAST(" + c + " AS BLOB)) <= " + bound(column);
  }
  return out;
}

bool holds_a_token(const fs::path& root, const std::string& name) {
  // Only a name the vault could keep an entry under can have a token.
  if (!vault::valid_entry_name(name)) return false;
  return vault::vault_has(root, name) ||
         vault::vault_has(root, name + std::string(kWriteTokenSuffix));
}

Result<db::Connection> open_staged(const fs::path& staged_db, std::chrono::milliseconds most) {
  auto c = VORLEN_TRY(db::Connection::open(
      db::lossy_path_string(staged_db), db::OpenOptions{.create = false, .own_functions = false}));
  VORLEN_TRY(c.exec("PRAGMA trusted_schema=OFF"));
  VORLEN_TRY(c.busy_timeout(db::kBusyTimeoutMs));
  c.limit_time(most);
  c.limit_value_bytes(db::kMaxVillageFileValueBytes);
  return c;
}

// Attaches the village replaced as "here", when its `connectors` is a
// plain table of the program's columns; fails otherwise.
Status attach_here(db::Connection& c, const fs::path& replaced_db) {
  VORLEN_TRY(c.execute("ATTACH DATABASE ?1 AS here", {db::lossy_path_string(replaced_db)}));
  auto kind = VORLEN_TRY(c.query_opt(
      "SELECT type FROM pragma_table_list WHERE schema='here' AND name='connectors'"));
  if (!kind || VORLEN_TRY(kind->get<std::string>(0)) != "table") {
    return Error("its connectors are not a plain table");
  }
  return ok_status();
}

// The rule on the staged village open on `c`, with the village replaced
// attached as "here" when `with_here`, in one transaction. Answers the
// names of the restored connectors left out.
Result<std::vector<std::string>> match(db::Connection& c, const fs::path& root, bool with_here) {
  db::Transaction tx = VORLEN_TRY(db::Transaction::begin(c, true));
  const std::string here_names = "SELECT name FROM here.connectors NOT INDEXED WHERE " +
                                 own_row_filter();
  // Rows only the backup has whose name holds a token here. A row whose
  // name is no text can't name a vault entry.
  std::vector<std::string> steering;
  {
    std::string sql = "SELECT name FROM main.connectors WHERE typeof(name)='text'";
    if (with_here) sql += " AND name COLLATE BINARY NOT IN (" + here_names + ")";
    sql += " ORDER BY name";
    db::Statement names = VORLEN_TRY(c.prepare(sql));
    while (auto row = VORLEN_TRY(names.next())) {
      std::string name = VORLEN_TRY(row->get<std::string>(0));
      if (holds_a_token(root, name)) steering.push_back(std::move(name));
    }
  }
  for (const std::string& name : steering) {
    VORLEN_TRY(c.execute("DELETE FROM main.connectors WHERE name=?1", {name}));
  }
  if (with_here) {
    VORLEN_TRY(c.exec("DELETE FROM main.connectors WHERE name COLLATE BINARY IN (" + here_names +
                      ")"));
    VORLEN_TRY(c.exec(
        "INSERT INTO main.connectors (name, base_url, created_at) SELECT name, base_url, "
        "created_at FROM here.connectors NOT INDEXED WHERE " +
        own_row_filter()));
  }
  VORLEN_TRY(tx.commit());
  return steering;
}

// The staged file whole on disk, nothing of it in a log the rename would
// leave behind; then the names left out are told. Each is a vault entry's
// name, so short and plain.
Status settle(db::Connection& c, const std::vector<std::string>& left_out) {
  auto mode = VORLEN_TRY(c.query_value<std::string>("PRAGMA main.journal_mode"));
  if (mode == "wal") VORLEN_TRY(db::checkpoint_database(c));
  if (!left_out.empty()) {
    std::string names;
    for (const std::string& n : left_out) names += (names.empty() ? "" : ", ") + n;
    std::fprintf(stderr,
                 "the restored village's connectors %s were left out: this computer holds their "
                 "tokens, which go only where its own connectors point; set them up again in "
                 "Settings → Connectors\n",
                 names.c_str());
  }
  return ok_status();
}

}  // namespace

Status keep_connectors_here(const fs::path& staged_db, const fs::path& replaced_db,
                            const fs::path& root) {
  std::error_code ec;
  const bool replaced_there = fs::is_regular_file(fs::status(replaced_db, ec));
  const std::chrono::milliseconds most = std::chrono::duration_cast<std::chrono::milliseconds>(
      db::village_file_time_limit(db::bytes_with_log(staged_db) +
                                  (replaced_there ? db::bytes_with_log(replaced_db) : 0)));
  if (replaced_there) {
    db::Connection c = VORLEN_TRY(open_staged(staged_db, most));
    Result<std::vector<std::string>> matched = [&]() -> Result<std::vector<std::string>> {
      VORLEN_TRY(attach_here(c, replaced_db));
      return match(c, root, true);
    }();
    if (matched) {
      VORLEN_TRY(c.exec("DETACH DATABASE here"));
      return settle(c, *matched);
    }
    // Nothing of the attempt stayed (its transaction rolled back).
    std::fprintf(stderr,
                 "this computer's connectors could not be read from the village the restore "
                 "replaced (%s); any restored connector whose token is on this computer was "
                 "left out\n",
                 matched.error().render().c_str());
  }
  db::Connection c = VORLEN_TRY(open_staged(staged_db, most));
  const std::vector<std::string> left_out = VORLEN_TRY(match(c, root, false));
  return settle(c, left_out);
}

}  // namespace vorlen::backup::detail
