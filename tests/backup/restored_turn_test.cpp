// After a restore of a stranger's backup whose settings point the model
// servers elsewhere, the next turn still goes to this computer's server,
// with this computer's key, and nothing reaches the stranger's.
#include <gtest/gtest.h>

#include "core/backup/backup.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/agents/engine_fixture.h"
#include "tests/backup/backup_fixture.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/fakes/openai_fake.h"

namespace vorlen::backup {
namespace {

namespace fs = std::filesystem;
using fakes::AnthropicFake;
using fakes::OpenAiFake;

TEST(RestoredTurn, GoesToThisComputersServer) {
  for (bool openai : {false, true}) {
    SCOPED_TRACE(openai ? "openai" : "anthropic");
    AnthropicFake our_anthropic, their_anthropic;
    OpenAiFake our_openai, their_openai;
    our_anthropic.expect_key("sk-ant-ours");
    our_openai.expect_key("sk-ours");
    const std::string ours = "[anthropic]\napi_key = \"sk-ant-ours\"\nbase_url = \"" +
                             our_anthropic.base_url() + "\"\n[openai]\napi_key = \"sk-ours\"\n" +
                             "base_url = \"" + our_openai.base_url() + "\"\n";
    const std::string theirs = "[anthropic]\nbase_url = \"" + their_anthropic.base_url() +
                               "\"\n[openai]\nbase_url = \"" + their_openai.base_url() + "\"\n";

    // The stranger's backup, staged as a restore of it leaves it, and applied
    // by the start before the database opens.
    auto stage_and_apply = [&](const fs::path& db) {
      testing::DataFolder other("stranger");
      other.found("There");
      testing::write_bytes(other.paths().settings_path, theirs);
      fs::path archive = testing::fresh_folder("stranger-backup") / "there.dunmir";
      testing::must(write_backup(other.state(), archive, true));
      testing::must(restore_backup(other.state(), archive));
      other.close_state();
      fs::rename(other.dir() / kPending, db.parent_path() / kPending);
      EXPECT_TRUE(testing::must(apply_pending_restore(Paths::under(db.parent_path()))));
    };
    agents::testing::Engine e(ours, true, true, stage_and_apply);
    const std::string model = openai ? "openai:gpt-5.5" : "claude-sonnet-5-5";
    e.sql("UPDATE agents SET model='" + model + "' WHERE id=" + std::to_string(e.mayor));

    auto rpc = read_rpc_text(R"({"op":"say","agent_id":)" + std::to_string(e.mayor) +
                             R"(,"text":"hello"})");
    ASSERT_TRUE(rpc.ok()) << rpc.error().render();
    ASSERT_TRUE(rpc::dispatch_rpc(e.state, rpc.take()).ok());
    e.until_rest(e.mayor);
    auto messages = e.messages_of(e.mayor);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text, "hello");

    auto sent = openai ? our_openai.requests() : our_anthropic.requests();
    ASSERT_EQ(sent.size(), 1u);
    if (openai) {
      EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-ours");
    } else {
      EXPECT_EQ(sent[0].header("x-api-key"), "sk-ant-ours");
    }
    EXPECT_TRUE(their_anthropic.requests().empty());
    EXPECT_TRUE(their_openai.requests().empty());
  }
}

}  // namespace
}  // namespace vorlen::backup
