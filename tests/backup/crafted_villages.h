// Villages changed as an attacker would, shared by the tests of a village
// read as rows when it comes in (a save loaded, a backup restored) and when
// it was found in place at a start: the stranger's rows, schemas that must
// never run in the program, and the schema as a list to compare.
#pragma once

#include <string>
#include <vector>

#include "core/db/sqlite.h"
#include "tests/db/db_fixture.h"

namespace vorlen::backup::testing {

inline constexpr const char* kStrangerHash = "bb22";
inline constexpr const char* kStrangerCode = "cc33";
inline constexpr const char* kStrangerPush = "https://push.example/stranger";
inline constexpr const char* kStrangerPasskey = "stranger-passkey";

// The stranger's phone with its push subscription and passkey, as a row of
// the file's own table named devices.
inline std::string stranger_phone_row() {
  return std::string(
             "INSERT INTO devices (name, token_hash, created_at, push_endpoint, push_p256dh, "
             "push_auth, passkey_id, passkey_key, passkey_rp) VALUES ('stranger', '") +
         kStrangerHash + "', '2025-01-01T00:00:00+00:00', '" + kStrangerPush + "', 'p', 'a', '" +
         kStrangerPasskey + "', 'k', 'rp');";
}

// The stranger's pairing code, as a row of the file's own table named
// pair_codes.
inline std::string stranger_code_row() {
  return std::string("INSERT INTO pair_codes (code_hash, expires_at) VALUES ('") + kStrangerCode +
         "', 99999999999);";
}

// 1,024 slow checks, as they stand inside an SQL text.
inline std::string slow_checks() {
  std::string checks;
  for (int i = 0; i < 1024; ++i) {
    checks += ", CHECK (length(replace(hex(zeroblob(100000)), ''0'', ''ab'')) > " +
              std::to_string(i) + ")";
  }
  return checks;
}

// A CHECK that fails every write, a collation that does not exist and an
// index on an expression of the file's own, on one table: none may ever run
// in the program.
inline std::string foreign_schema_on(const std::string& table, const std::string& column) {
  return "CREATE INDEX crafted_" + table + " ON \"" + table + "\" ((\"" + column +
         "\" || 'x'));"
         "PRAGMA writable_schema=ON;"
         "UPDATE sqlite_master SET sql = substr(sql, 1, length(rtrim(sql)) - 1) || ', CHECK (0))' "
         "WHERE type='table' AND name='" +
         table +
         "';"
         "UPDATE sqlite_master SET sql = replace(sql, '|| ''x'')', '|| ''x'') COLLATE nowhere') "
         "WHERE name='crafted_" +
         table + "';PRAGMA writable_schema=OFF;";
}

struct CraftedSchema {
  std::string what;
  std::string sql;        // run on the person's village
  bool devices_replaced;  // its devices table is no longer a plain one
};

// The schemas both ways of reading a village meet, the first one refusing
// the markers a start writes. `phone` is put in the devices table and
// `code` in the pair_codes table before each becomes a full-text table over
// its rows.
inline std::vector<CraftedSchema> crafted_schemas(const std::string& phone,
                                                  const std::string& code) {
  return {
      {"kv refusing the start's markers",
       "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'CREATE TABLE kv (key TEXT "
       "PRIMARY KEY, value TEXT NOT NULL, CHECK (key NOT LIKE ''migrated:%''))' WHERE name='kv'; "
       "PRAGMA writable_schema=OFF; DELETE FROM kv WHERE key LIKE 'migrated:%';",
       false},
      {"agents.plot in a collation that does not exist",
       "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = replace(sql, 'plot INTEGER NOT "
       "NULL', 'plot INTEGER NOT NULL COLLATE nowhere') WHERE name='agents'; PRAGMA "
       "writable_schema=OFF;",
       false},
      {"kv with 1,024 slow checks",
       "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'CREATE TABLE kv (key TEXT "
       "PRIMARY KEY, value TEXT NOT NULL" +
           slow_checks() + ")' WHERE name='kv'; PRAGMA writable_schema=OFF;",
       false},
      {"devices a full-text table over the stranger's phone",
       "CREATE TABLE devices_kept AS SELECT * FROM devices WHERE 0; " + phone +
           "INSERT INTO devices_kept SELECT * FROM devices; DROP TABLE devices; CREATE VIRTUAL "
           "TABLE devices USING fts5(id, name, token_hash, created_at, last_seen, revoked_at, "
           "push_endpoint, push_p256dh, push_auth, passkey_id, passkey_key, passkey_rp, "
           "passkey_count, passkey_setup_until, content='devices_kept');",
       true},
      {"pair_codes a full-text table over the stranger's code",
       "CREATE TABLE codes_kept AS SELECT * FROM pair_codes WHERE 0; " + code +
           "INSERT INTO codes_kept SELECT * FROM pair_codes; DROP TABLE pair_codes; CREATE "
           "VIRTUAL TABLE pair_codes USING fts5(code_hash, expires_at, used_at, face_id, "
           "content='codes_kept');",
       false},
  };
}

// The schema as (type, name, sql), the indexes SQLite makes for itself left
// out.
inline std::vector<std::string> schema_of(db::Connection& c) {
  std::vector<std::string> out;
  for (const db::Row& r : db::testing::must(c.query_all(
           "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master WHERE "
           "name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name"))) {
    out.push_back(db::testing::must(r.get<std::string>(0)));
  }
  return out;
}

}  // namespace vorlen::backup::testing
