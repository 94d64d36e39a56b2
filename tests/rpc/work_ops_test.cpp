// The paused-work and project arms through the dispatcher, on a settlement
// with the turn engine running: resuming every piece of paused work, and the
// settlement's open projects with "General" made when there is none.
#include <gtest/gtest.h>

#include "core/rpc/dispatch.h"
#include "core/work/grants.h"
#include "tests/agents/engine_fixture.h"

namespace vorlen::rpc {
namespace {

using agents::testing::Engine;
using agents::testing::must;

std::string answer(Engine& e, const std::string& request) {
  auto rpc = read_rpc_text(request);
  if (!rpc.ok()) return "error: " + rpc.error().render();
  auto r = dispatch_rpc(e.state, std::move(rpc).value());
  return r.ok() ? json_text(*r) : "error: " + r.error().render();
}

TEST(WorkOps, ResumePausedHandsBackWorkOfEveryRun) {
  Engine e;
  EXPECT_EQ(answer(e, R"({"op":"resume_paused"})"), R"({"resumed":0})");
  {
    auto db = e.state->lock_db();
    must(work::insert_paused_work(*db, e.mayor, std::nullopt, "human", "from before", {}, false,
                                  "an-earlier-run"));
  }
  EXPECT_EQ(answer(e, R"({"op":"resume_paused"})"), R"({"resumed":1})");
  e.until_turn_ends(e.mayor);
  EXPECT_EQ(e.value<std::int64_t>("SELECT COUNT(*) FROM paused_work"), 0);
  EXPECT_EQ(e.messages_of(e.mayor).at(0).text, "from before");
}

TEST(WorkOps, ProjectsListsTheOpenOnesAndMakesGeneralWhenNoneIs) {
  Engine e;
  e.sql(
      "INSERT INTO projects(vorlen_id, name, created_at, archived_at) "
      "VALUES(1, 'Old', 'now', 'then')");
  std::string listed = answer(e, R"({"op":"projects"})");
  std::int64_t general = e.value<std::int64_t>("SELECT id FROM projects WHERE name='General'");
  EXPECT_EQ(listed, R"([{"id":)" + std::to_string(general) + R"(,"name":"General"}])");
  e.sql("INSERT INTO projects(vorlen_id, name, created_at) VALUES(1, 'Books', 'now')");
  // Another settlement's projects are not listed.
  e.sql("INSERT INTO projects(vorlen_id, name, created_at) VALUES(2, 'Elsewhere', 'now')");
  EXPECT_EQ(answer(e, R"({"op":"projects"})"),
            R"([{"id":)" + std::to_string(general) + R"(,"name":"General"},{"id":)" +
                std::to_string(general + 1) + R"(,"name":"Books"}])");
}

}  // namespace
}  // namespace vorlen::rpc
