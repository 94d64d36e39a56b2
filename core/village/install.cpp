// The village's registrations; see install.h.
#include "core/village/install.h"

#include "core/agents/seams.h"
#include "core/builder/plans.h"
#include "core/construction/construction.h"
#include "core/construction/placements.h"
#include "core/construction/reserves.h"
#include "core/rpc/agent_services.h"
#include "core/rpc/village_services.h"
#include "core/tools/village.h"
#include "core/village/carts.h"
#include "core/village/making.h"
#include "core/village/rules.h"
#include "core/village/tending.h"
#include "core/village/tick.h"

namespace vorlen::village {

namespace {

// The build tool's answer: a refusal is a text for the agent, anything else
// an error of the call.
Result<std::optional<std::string>> build_for_tool(CoreState &state, std::int64_t vorlen_id,
                                                  std::string_view kind) {
  Status built = build_thing(state, vorlen_id, kind);
  if (built.ok()) return std::optional<std::string>();
  if (is_refusal(built.error())) return std::optional<std::string>(built.error().render());
  return built.error();
}

// The plan tool's answer: the new plan's id, or the board's refusal as a
// text for the agent.
Result<std::variant<std::int64_t, std::string>> plan_for_tool(
    CoreState &state, std::int64_t vorlen_id, std::string_view kind, std::string_view what,
    const Json &detail, std::string_view note, std::string_view by) {
  using Answer = std::variant<std::int64_t, std::string>;
  auto plan = builder::plan_add(state, vorlen_id, kind, what, detail, note, by);
  if (plan.ok()) return Answer(plan->id);
  if (is_refusal(plan.error())) return Answer(plan.error().render());
  return plan.error();
}

}  // namespace

void install_village() {
  agents::VillageServices engine;
  engine.tick = village_tick;
  engine.sow_grain_patch = sow_grain_patch;
  agents::set_village_services(std::move(engine));

  rpc::VillageServices arms;
  arms.build_thing = build_thing;
  arms.make_thing = make_thing;
  arms.contribute_landmark = contribute_landmark;
  arms.withdraw_landmark = withdraw_landmark;
  arms.craft_recipe = craft_recipe;
  arms.feed_flock = feed_flock;
  arms.flock_auto = flock_auto;
  arms.set_patch_plan = set_patch_plan;
  arms.hold_festival = hold_festival;
  arms.end_festival = end_festival;
  arms.go_on_outing = go_on_outing;
  arms.grant_charter = grant_charter;
  arms.random_landscape_seed = random_landscape_seed;
  arms.send_cart = send_cart;
  arms.choose_construction = construction::choose_construction;
  arms.contribute_construction =
      [](CoreState &state, std::int64_t vorlen_id) -> Result<rpc::VillageServices::Contribution> {
    auto done = VORLEN_TRY(construction::contribute_construction(state, vorlen_id));
    return rpc::VillageServices::Contribution{done.finished, std::move(done.added),
                                              std::move(done.waiting)};
  };
  arms.abandon_construction = construction::abandon_construction;
  arms.place_construction = construction::place_construction;
  arms.relocate = construction::relocate;
  arms.place_cottage = construction::place_cottage;
  arms.dismantle = construction::dismantle;
  arms.set_reserve = construction::set_reserve;
  arms.place_existing = construction::place_existing;
  arms.set_terrain_zones = construction::set_terrain_zones;
  arms.plan_add = builder::plan_add;
  arms.plan_approve = builder::plan_approve;
  arms.plan_drop = builder::plan_drop;
  rpc::set_village_services(std::move(arms));

  // A new agent's cottage: tested before the agent is made, then placed;
  // without a spot it waits for one.
  rpc::CottageServices cottages;
  cottages.check_spot = [](CoreState &state, std::int64_t vorlen_id, double x, double z) {
    return construction::check_spot(state, vorlen_id, "cottage", x, z, std::nullopt);
  };
  cottages.place_cottage = [](CoreState &state, std::int64_t agent_id, double x, double z,
                              double rot) -> Status {
    VORLEN_TRY(construction::place_cottage(state, agent_id, x, z, rot));
    return ok_status();
  };
  cottages.unplace_agent = construction::unplace_agent;
  rpc::set_cottage_services(std::move(cottages));

  TickFollowers after;
  after.advance_construction = [](CoreState &state, std::int64_t vorlen_id) -> Status {
    VORLEN_TRY(construction::advance_construction(state, vorlen_id));
    return ok_status();
  };
  after.catch_up_plans = builder::catch_up_plans;
  set_tick_followers(std::move(after));

  tools::VillageOps ops = tools::village_ops();
  ops.build_thing = build_for_tool;
  ops.plan_add = plan_for_tool;
  tools::set_village_ops(std::move(ops));
}

}  // namespace vorlen::village
