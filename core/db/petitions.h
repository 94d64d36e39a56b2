// Petitions: questions and permission requests put to the human.
//
// A petition is raised "open" and resolved exactly once: the resolving
// UPDATE holds the condition on "open" itself, so of two answers that race
// (the desktop and a phone) one wins and the other gets the not-open error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/records.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// Raises an open petition stamped now and returns it as stored.
Result<Petition> insert_petition(Connection& c, std::int64_t vorlen_id,
                                 std::optional<std::int64_t> agent_id, std::string_view kind,
                                 std::string_view ask, const OrderedJson& detail);
// A missing id fails with "Query returned no rows".
Result<Petition> petition_by_id(Connection& c, std::int64_t id);
// Every open petition of every settlement, oldest first.
Result<std::vector<Petition>> open_petitions(Connection& c);
Result<std::int64_t> open_petition_count(Connection& c, std::int64_t agent_id);
// Sets the status, reply and time of an open petition and returns it; one
// that is missing or already resolved fails with "petition <id> is not open".
Result<Petition> resolve_petition(Connection& c, std::int64_t id, std::string_view status,
                                  const std::optional<std::string>& reply);

}  // namespace vorlen::db
