// The village moving with a real turn: a prompt to a fresh Mayor on the
// rehearsal model is counted, and its turn ticks the village six cycles.
#include <gtest/gtest.h>

#include "core/agents/routing.h"
#include "core/base/time.h"
#include "core/agents/seams.h"
#include "core/rpc/agent_services.h"
#include "core/rpc/village_services.h"
#include "core/tools/village.h"
#include "core/village/install.h"
#include "core/village/tick.h"
#include "tests/agents/engine_fixture.h"

namespace vorlen::village {
namespace {

using agents::testing::Engine;

struct Installed {
  Installed() { install_village(); }
  ~Installed() {
    agents::set_village_services({});
    rpc::set_village_services({});
    rpc::set_cottage_services({});
    tools::set_village_ops({});
    set_tick_followers({});
  }
};

TEST(VillageTurn, HelloToAFreshMayorTicksSixCycles) {
  Engine e;
  Installed village;
  auto said = agents::say(*e.state, std::nullopt, "hello", {});
  ASSERT_TRUE(said.ok()) << said.error().render();
  e.events_until([](const Event &ev) { return ev.type() == "roads"; });
  const std::vector<db::Param> v = {e.vorlen};
  EXPECT_EQ(
      e.value<std::int64_t>(
          "SELECT amount FROM stock WHERE vorlen_id=? AND resource='hay'", v),
      6);
  EXPECT_EQ(
      e.value<std::int64_t>(
          "SELECT amount FROM stock WHERE vorlen_id=? AND resource='prompt'",
          v),
      1);
  EXPECT_EQ(
      e.value<std::string>("SELECT value FROM kv WHERE key='coppice:' || ?", v),
      "6");
  EXPECT_EQ(e.value<std::int64_t>(
                "SELECT turns FROM day_counts WHERE vorlen_id=? AND day=?",
                {e.vorlen, today()}),
            1);
  EXPECT_EQ(e.value<std::int64_t>(
                "SELECT prompts FROM day_counts WHERE vorlen_id=? AND day=?",
                {e.vorlen, today()}),
            1);
}

} // namespace
} // namespace vorlen::village
