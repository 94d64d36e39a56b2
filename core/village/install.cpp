// The village's registrations; see install.h.
#include "core/village/install.h"

#include "core/agents/seams.h"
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
Result<std::optional<std::string>> build_for_tool(CoreState &state,
                                                  std::int64_t vorlen_id,
                                                  std::string_view kind) {
  Status built = build_thing(state, vorlen_id, kind);
  if (built.ok())
    return std::optional<std::string>();
  if (is_refusal(built.error()))
    return std::optional<std::string>(built.error().render());
  return built.error();
}

} // namespace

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
  rpc::set_village_services(std::move(arms));

  tools::VillageOps ops = tools::village_ops();
  ops.build_thing = build_for_tool;
  tools::set_village_ops(std::move(ops));
}

} // namespace vorlen::village
