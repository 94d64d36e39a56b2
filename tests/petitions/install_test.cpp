// The operations the petitions install in the dispatcher: `answer`,
// `terminal_run` and `terminal_log`, `allow_rules` and `allow_rule_remove`,
// taken as the interface sends them.
#include "core/petitions/install.h"

#include <gtest/gtest.h>

#include "core/db/petitions.h"
#include "core/petitions/petitions.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/sandbox/sandbox_test_util.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::petitions {
namespace {

using tools::testing_support::ToolsFixture;

class Operations : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    install_petitions();
    vorlen_ = found("Ostrivanne");
    set_kv("current_vorlen", std::to_string(vorlen_));
    scribe_ = add_agent(vorlen_, "scribe");
  }
  void TearDown() override {
    rpc::set_control_services({});
    set_petition_services({});
    ToolsFixture::TearDown();
  }
  Result<Json> op(const std::string& request) {
    auto rpc = read_rpc_text(request);
    EXPECT_TRUE(rpc.ok()) << request << ": " << (rpc.ok() ? "" : rpc.error().render());
    if (!rpc.ok()) return rpc.error();
    return rpc::dispatch_rpc(state(), std::move(rpc).value());
  }
  std::string answer_of(const std::string& request) {
    auto r = op(request);
    return r.ok() ? json_text(*r) : "error: " + r.error().render();
  }
  std::int64_t vorlen_ = 0, scribe_ = 0;
};

TEST_F(Operations, AllowRulesViewAndRemoval) {
  std::int64_t project = exec("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,?,?)",
                              {vorlen_, "Site", "2026-01-01T00:00:00+00:00"});
  for (auto [kind, value] : {std::pair{"program", "git"}, std::pair{"folder", "/home/a/site"}}) {
    exec("INSERT INTO grants(project_id, kind, value, boot, created_at) VALUES(?,?,?,?,?)",
         {project, kind, value, core().boot_id, "2026"});
  }
  std::string p = std::to_string(project);
  EXPECT_EQ(answer_of(R"({"op":"allow_rules"})"),
            R"([{"kind":"program","project":)" + p +
                R"(,"project_name":"Site","value":"git"},{"kind":"folder","project":)" + p +
                R"(,"project_name":"Site","value":"/home/a/site"}])");
  events();
  EXPECT_EQ(
      answer_of(R"({"op":"allow_rule_remove","rule":{"kind":"folder","value":"/home/a/site"}})"),
      "{}");
  EXPECT_EQ(answer_of(R"({"op":"allow_rule_remove","rule":["program","git"],"project":)" + p + "}"),
            "{}");
  EXPECT_EQ(answer_of(R"({"op":"allow_rules"})"), "[]");
  EXPECT_EQ(event_types(), (std::vector<std::string>{"settings", "settings"}));
}

TEST_F(Operations, AnswerAndTerminal) {
  auto stored = db::insert_petition(*core().lock_db(), vorlen_, scribe_, "petition", "Tea?",
                                    OrderedJson::object());
  ASSERT_TRUE(stored.ok());
  std::string id = std::to_string(stored->id);
  EXPECT_EQ(answer_of(R"({"op":"answer","petition_id":)" + id + R"(,"action":"nod","text":""})"),
            "error: approve, deny or reply");
  EXPECT_EQ(
      answer_of(R"({"op":"answer","petition_id":)" + id + R"(,"action":"reply","text":"yes"})"),
      "{}");
  EXPECT_EQ(text("SELECT reply FROM petitions WHERE id=?", {stored->id}), "yes");

  EXPECT_EQ(answer_of(R"({"op":"terminal_log"})"), "[]");
  EXPECT_EQ(answer_of(R"({"op":"terminal_run","agent_id":)" + std::to_string(scribe_) +
                      R"(,"command":"   "})"),
            "error: type a command");
  if (!sandbox::sandbox_available().ok()) GTEST_SKIP() << "bubblewrap cannot run here";
  auto line = op(R"({"op":"terminal_run","agent_id":)" + std::to_string(scribe_) +
                 R"(,"command":"echo hi"})");
  ASSERT_TRUE(line.ok()) << line.error().render();
  EXPECT_EQ((*line)["by"], "you");
  EXPECT_EQ((*line)["output"], "hi\n");
  EXPECT_EQ((*line)["code"], 0);
  auto log = op(R"({"op":"terminal_log"})");
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0], *line);
}

}  // namespace
}  // namespace vorlen::petitions
