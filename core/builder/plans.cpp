// The plans board; see plans.h.
#include "core/builder/plans.h"

#include "core/agents/lifecycle.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/construction/construction.h"
#include "core/construction/placements.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/snapshot_village.h"
#include "core/state/state.h"
#include "core/village/lock.h"
#include "core/village/rules.h"

namespace vorlen::builder {

namespace {

using village::refuse;

Result<rpc::Plan> plan_by_id(db::Connection& c, std::int64_t id) {
  auto found = VORLEN_TRY(rpc::query_plans(c, rpc::PlanQuery::by_id, id));
  if (found.empty()) return refuse("no such plan");
  return found.front();
}

Result<rpc::Plan> plan_by_id(CoreState& state, std::int64_t id) {
  auto db = state.lock_db();
  return plan_by_id(*db, id);
}

// The plan's settlement, read before its village lock is taken (a plan
// never moves); the plan itself is read again under the lock.
Result<std::int64_t> plans_village(CoreState& state, std::int64_t plan_id) {
  return VORLEN_TRY(plan_by_id(state, plan_id)).vorlen_id;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// A detail member that is a string, else the empty text.
std::string detail_text(const Json& detail, const char* key) {
  if (!detail.is_object()) return "";
  auto it = detail.find(key);
  return it != detail.end() && it->is_string() ? it->get<std::string>() : "";
}

// What becomes of a plan that met the refusal `text`: refusals that waiting
// cannot change drop it; the others keep it approved, waiting, to be tried
// at the next catch-up.
Status apply_refusal(CoreState& state, std::int64_t plan_id, const std::string& text) {
  bool final = text.find("already") != std::string::npos ||
               text.find("the most it can place") != std::string::npos ||
               text.find("is finished") != std::string::npos;
  return set_plan_status(state, plan_id, final ? "dropped" : "approved", text);
}

Status carry_out_building(CoreState& state, const rpc::Plan& plan) {
  auto cur = VORLEN_TRY(construction::current_project(state, plan.vorlen_id));
  if (!cur) {
    auto started = construction::start_construction(state, plan.vorlen_id, plan.what, plan.id);
    if (!started.ok()) return apply_refusal(state, plan.id, started.error().render());
    // Finished at once: the construction marked the plan built.
    if (!*started) return ok_status();
    return set_plan_status(state, plan.id, "approved", (*started)->waiting);
  }
  if (cur->plan_id == plan.id) return set_plan_status(state, plan.id, "approved", cur->waiting);
  return set_plan_status(state, plan.id, "approved",
                         "next, once the " + village::thing_name(cur->thing) + " is finished");
}

Status carry_out_cottage(CoreState& state, const rpc::Plan& plan) {
  std::optional<std::string> model;
  if (plan.detail.is_object()) {
    auto it = plan.detail.find("model");
    if (it != plan.detail.end() && it->is_string()) model = it->get<std::string>();
  }
  auto made =
      agents::create_agent(state, plan.vorlen_id, plan.what, detail_text(plan.detail, "role"),
                           detail_text(plan.detail, "prompt"), model, std::nullopt);
  if (!made.ok()) return apply_refusal(state, plan.id, made.error().render());
  // The new cottage waits for its spot on the map before the agent works.
  Status unplaced = construction::unplace_agent(state, *made);
  if (!unplaced.ok()) return apply_refusal(state, plan.id, unplaced.error().render());
  return set_plan_status(state, plan.id, "built", std::nullopt);
}

}  // namespace

std::int64_t open_plan_count(const std::vector<rpc::Plan>& plans, std::int64_t start) {
  for (const rpc::Plan& p : plans) {
    if (p.status == "planned" || p.status == "approved") ++start;
  }
  return start;
}

Result<rpc::Plan> plan_add(CoreState& state, std::int64_t vorlen_id, std::string_view kind,
                           std::string_view what_text, const Json& detail, std::string_view note,
                           std::string_view by) {
  std::string what = trimmed(what_text);
  if (kind == "building") {
    const rpc::Thing* thing = rpc::thing_by_name(what);
    if (!thing || thing->kind == rpc::Kind::starter || thing->kind == rpc::Kind::charter) {
      return refuse("there's no " + echo_text(what) + " in the catalog");
    }
  } else if (kind == "cottage") {
    what = slugify(what);
    if (what.empty() || trim(detail_text(detail, "role")).empty()) {
      return refuse("a cottage plan needs the new agent's name and a one-line role");
    }
  } else {
    return refuse("plan a building or a cottage");
  }
  village::VillageLock held = village::lock_village(state, vorlen_id);
  // Counted and pinned in one hold: plans pinned at once never pass 12.
  rpc::Plan added = VORLEN_TRY(
      village::in_transaction(state, "plan_add", [&](db::Connection& c) -> Result<rpc::Plan> {
        auto board = VORLEN_TRY(rpc::plan_board(c, vorlen_id));
        if (open_plan_count(board, 0) >= kMaxOpenPlans) {
          return refuse("the board is full (12 plans); approve or drop some first");
        }
        VORLEN_TRY(c.execute(
            "INSERT INTO plans(vorlen_id,kind,what,detail,note,by,status,created_at) "
            "VALUES(?,?,?,?,?,?,'planned',?)",
            {vorlen_id, kind, what, json_text(detail), trimmed(note), by, now_rfc3339()}));
        return plan_by_id(c, c.last_insert_rowid());
      }));
  state.emit_event(rpc::roads_event());
  return added;
}

Status set_plan_status(CoreState& state, std::int64_t plan_id, std::string_view status,
                       std::optional<std::string> waiting) {
  std::optional<std::string> done_at;
  if (status == "built" || status == "dropped") done_at = now_rfc3339();
  {
    auto db = state.lock_db();
    VORLEN_TRY(db->execute("UPDATE plans SET status=?, waiting=?, done_at=? WHERE id=?",
                           {status, waiting, done_at, plan_id}));
  }
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Status carry_out_plan(CoreState& state, std::int64_t plan_id) {
  village::VillageLock held =
      village::lock_village(state, VORLEN_TRY(plans_village(state, plan_id)));
  // Read under the lock: a plan another call carried out or dropped since
  // is left alone.
  rpc::Plan plan = VORLEN_TRY(plan_by_id(state, plan_id));
  if (plan.status != "approved") return ok_status();
  if (plan.kind == "building") return carry_out_building(state, plan);
  return carry_out_cottage(state, plan);
}

Result<rpc::Plan> plan_approve(CoreState& state, std::int64_t plan_id) {
  village::VillageLock held =
      village::lock_village(state, VORLEN_TRY(plans_village(state, plan_id)));
  rpc::Plan plan = VORLEN_TRY(plan_by_id(state, plan_id));
  if (plan.status != "planned" && plan.status != "approved") {
    return refuse("that plan is already " + plan.status);
  }
  VORLEN_TRY(set_plan_status(state, plan_id, "approved", std::nullopt));
  VORLEN_TRY(carry_out_plan(state, plan_id));
  return plan_by_id(state, plan_id);
}

Status plan_drop(CoreState& state, std::int64_t plan_id) {
  village::VillageLock held =
      village::lock_village(state, VORLEN_TRY(plans_village(state, plan_id)));
  rpc::Plan plan = VORLEN_TRY(plan_by_id(state, plan_id));
  if (plan.status == "built") return refuse("that's already built");
  // The plan and its project go together: no dropped plan with its project
  // still running.
  auto cur = VORLEN_TRY(construction::current_project(state, plan.vorlen_id));
  if (cur && cur->plan_id == plan_id) {
    VORLEN_TRY(construction::abandon_construction(state, plan.vorlen_id));
  }
  return set_plan_status(state, plan_id, "dropped", std::nullopt);
}

Status catch_up_plans(CoreState& state, std::int64_t vorlen_id) {
  village::VillageLock held = village::lock_village(state, vorlen_id);
  std::vector<rpc::Plan> board;
  {
    auto db = state.lock_db();
    board = VORLEN_TRY(rpc::plan_board(*db, vorlen_id));
  }
  // The board is newest first; plans are carried out oldest first.
  for (auto it = board.rbegin(); it != board.rend(); ++it) {
    if (it->status == "approved") VORLEN_TRY(carry_out_plan(state, it->id));
  }
  return ok_status();
}

}  // namespace vorlen::builder
