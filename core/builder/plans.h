// The plans board: a settlement's list of proposed work, buildings to put up
// next and cottages for new agents. A plan is pinned by the human or by an
// agent's tool, approved or dropped by the human, and carried out: an
// approved building plan becomes the construction project as soon as no
// other project runs (and waits with a short text until then); an approved
// cottage plan makes its agent at once, with a cottage that still needs a
// spot. After every finished turn the tick carries every approved plan
// forward again.
//
// Every change takes the plan's settlement's village lock and reads the
// plan's status under it: pinning counts the open plans and inserts in one
// transaction (never more than 12 open), and a plan is carried out by one
// call at a time, so an approval and a catch-up never both act on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/rpc/views_village.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::builder {

// The most open (planned or approved) plans a settlement's board holds.
inline constexpr std::int64_t kMaxOpenPlans = 12;

// `start` plus the plans that are planned or approved.
std::int64_t open_plan_count(const std::vector<rpc::Plan>& plans, std::int64_t start);

// Pins a plan: kind "building" (what: a catalogue id) or "cottage" (what: the
// new agent's name, made a slug; detail needs a "role"). `by` is "you" or
// the pinning agent's slug. The stored plan.
Result<rpc::Plan> plan_add(CoreState& state, std::int64_t vorlen_id, std::string_view kind,
                           std::string_view what, const Json& detail, std::string_view note,
                           std::string_view by);

// Approves a planned or approved plan of any settlement and carries it out;
// the plan afterwards.
Result<rpc::Plan> plan_approve(CoreState& state, std::int64_t plan_id);

// Drops a plan that is not built; its project, if it is the current one, is
// abandoned with it.
Status plan_drop(CoreState& state, std::int64_t plan_id);

// Writes a plan's status and waiting text (done_at for built and dropped)
// and announces "roads".
Status set_plan_status(CoreState& state, std::int64_t plan_id, std::string_view status,
                       std::optional<std::string> waiting);

// Carries an approved plan forward; a plan in any other status is left
// alone. Refusals met on the way end up in the plan (dropped, or approved
// waiting), not as errors.
Status carry_out_plan(CoreState& state, std::int64_t plan_id);

// Carries every approved plan of the settlement forward, oldest first.
Status catch_up_plans(CoreState& state, std::int64_t vorlen_id);

}  // namespace vorlen::builder
