// The village moving with a real turn: a prompt to a fresh Mayor on the
// rehearsal model is counted, and its turn ticks the village six cycles.
#include <gtest/gtest.h>

#include "core/agents/routing.h"
#include "core/base/time.h"
#include "tests/agents/engine_fixture.h"
#include "tests/village/installed_village.h"

namespace vorlen::village {
namespace {

using agents::testing::Engine;
using testing_support::InstalledVillage;

TEST(VillageTurn, HelloToAFreshMayorTicksSixCycles) {
  Engine e;
  InstalledVillage village;
  auto said = agents::say(*e.state, std::nullopt, "hello", {});
  ASSERT_TRUE(said.ok()) << said.error().render();
  e.events_until([](const Event &ev) { return ev.type() == "roads"; });
  const std::vector<db::Param> v = {e.vorlen};
  EXPECT_EQ(
      e.value<std::int64_t>("SELECT amount FROM stock WHERE vorlen_id=? AND resource='hay'", v), 6);
  EXPECT_EQ(
      e.value<std::int64_t>("SELECT amount FROM stock WHERE vorlen_id=? AND resource='prompt'", v),
      1);
  EXPECT_EQ(e.value<std::string>("SELECT value FROM kv WHERE key='coppice:' || ?", v), "6");
  EXPECT_EQ(e.value<std::int64_t>("SELECT turns FROM day_counts WHERE vorlen_id=? AND day=?",
                                  {e.vorlen, today()}),
            1);
  EXPECT_EQ(e.value<std::int64_t>("SELECT prompts FROM day_counts WHERE vorlen_id=? AND day=?",
                                  {e.vorlen, today()}),
            1);
}

}  // namespace
}  // namespace vorlen::village
