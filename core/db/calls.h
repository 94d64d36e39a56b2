// Model calls, the spend summed from them, and each settlement's day
// counters (turns, prompts, calls, tokens).
//
// `day` columns and the per-day sums use the local calendar date; the budget
// sums over `created_at` from the start of the budget day, which the caller
// passes as a stamp. Stamps compare as texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "core/db/records.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// Writes one priced call, dated today and stamped now.
Status insert_call(Connection& c, std::int64_t agent_id, std::int64_t vorlen_id,
                   std::string_view model, std::int64_t tokens_in, std::int64_t tokens_out,
                   double cost, std::int64_t ms);
// The same, dated and stamped `at`.
Status insert_call_at(Connection& c, std::int64_t agent_id, std::int64_t vorlen_id,
                      std::string_view model, std::int64_t tokens_in, std::int64_t tokens_out,
                      double cost, std::int64_t ms, const LocalTime& at);
// Dollars spent by every agent since `since` (a local RFC 3339 stamp).
Result<double> spend_since(Connection& c, std::string_view since);
// The agent's calls today; all zero when none.
Result<AgentSpend> agent_spend_today(Connection& c, std::int64_t agent_id);
// The agent's calls on the calendar day `day` ("2025-03-04").
Result<AgentSpend> agent_spend_on(Connection& c, std::int64_t agent_id, std::string_view day);
// Today's calls by agent slug and model, dearest first.
Result<std::vector<UsageLine>> usage_today(Connection& c);

// The settlement's counters for `day`; all zero when it has no row.
Result<DayCounts> day_counts(Connection& c, std::int64_t vorlen_id, std::string_view day);
// Adds each amount to its counter ("turns", "prompts", "calls" or "tokens";
// any other name is skipped) and returns the counters after the additions.
Result<DayCounts> add_day_counts(Connection& c, std::int64_t vorlen_id, std::string_view day,
                                 const std::vector<std::pair<std::string, std::int64_t>>& amounts);
// {"calls":..,"prompts":..,"tokens":..,"turns":..} (sorted keys).
Json day_counts_json(const DayCounts& counts);

}  // namespace vorlen::db
