// The key-value table: small persistent facts, one text value under one text
// key (markers of one-time migrations, the settlement shown now, budget
// records, and the like). Keys compare exactly; integers are stored as
// their decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// Facts the start-up and the page leave for every page of the data folder:
// a staged restore put in place at this start (its value the local time),
// and the connect screen turned away (value "1").
inline constexpr std::string_view kRestoredBackupKey = "restored_backup";
inline constexpr std::string_view kConnectDismissedKey = "connect_dismissed";

// The value under `key`, or none.
Result<std::optional<std::string>> kv_get(Connection& c, std::string_view key);
// Sets `key` to `value`, whether or not it existed.
Status kv_set(Connection& c, std::string_view key, std::string_view value);
// Removes `key`; an absent key is no failure.
Status kv_delete(Connection& c, std::string_view key);
// The value under `key` as an integer; 0 when absent or not an integer.
Result<std::int64_t> kv_get_int(Connection& c, std::string_view key);
Status kv_set_int(Connection& c, std::string_view key, std::int64_t value);

// A text of one optional sign and one or more decimal digits, within the
// signed 64-bit range; nullopt for anything else.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace vorlen::db
