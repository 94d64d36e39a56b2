// Connector tools in whole turns: the model (the Anthropic stand-in,
// scripted) calls them through the turn engine, as in the program.
#include <gtest/gtest.h>

#include "core/connectors/operations.h"
#include "core/http/http.h"
#include "core/oauth/token_cache.h"
#include "core/petitions/install.h"
#include "core/petitions/petitions.h"
#include "core/rpc/connector_services.h"
#include "core/rpc/dispatch.h"
#include "core/tools/connector_tools.h"
#include "core/tools/install.h"
#include "core/vault/vault.h"
#include "tests/agents/engine_fixture.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/fakes/service_fakes.h"
#include "tests/fakes/test_ca.h"

namespace vorlen::connectors {
namespace {

using agents::testing::Engine;
using fakes::AnthropicFake;

struct ConnectorTurns : ::testing::Test {
  AnthropicFake api;
  fakes::ServiceFakes services;
  std::optional<Engine> e;
  std::int64_t scribe = 0;

  void SetUp() override {
    e.emplace("daily_budget = 5.0\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" +
              api.base_url() + "\"\n");
    HttpOptions options;
    options.ca_file = fakes::test_ca().ca_file;
    e->state->http_client = std::make_shared<HttpClient>(options);
    tools::install_tools();
    petitions::install_petitions();
    install_connectors();
    scribe = e->add_agent("scribe", "claude-sonnet-4-6", {"web"});
  }
  void TearDown() override {
    e.reset();
    rpc::set_connector_services({});
    rpc::set_control_services({});
    petitions::set_petition_services({});
    tools::set_write_approver({});
  }
  void connector(const std::string& name, const std::string& token_entry,
                 const std::string& token) {
    auto rpc = read_rpc_text(Json{{"op", "connector_set"}, {"name", name}}.dump());
    ASSERT_TRUE(rpc.ok());
    ASSERT_TRUE(rpc::dispatch_rpc(e->state, std::move(rpc).value()).ok());
    ASSERT_TRUE(vault::vault_write(e->state->paths.root, token_entry, token).ok());
  }
  void say_to_scribe(const std::string& text) {
    auto rpc = read_rpc_text(Json{{"op", "say"}, {"agent_id", scribe}, {"text", text}}.dump());
    ASSERT_TRUE(rpc.ok());
    ASSERT_TRUE(rpc::dispatch_rpc(e->state, std::move(rpc).value()).ok());
  }
  // The tool_result block the model was sent back for its call.
  Json tool_result(std::size_t request) {
    auto sent = api.requests();
    if (sent.size() <= request) return nullptr;
    Json body = Json::parse(sent[request].body);
    for (const auto& block : body["messages"].back()["content"]) {
      if (block.is_object() && block["type"] == "tool_result") return block;
    }
    return nullptr;
  }
};

TEST_F(ConnectorTurns, AReadThatFindsNothingIsShownToTheModelAndMarksTheTurn) {
  connector("github", "github", "ghp_0123456789abcdef");
  api.push(AnthropicFake::stream(AnthropicFake::tool_use_events(
      "toolu_1", "connector_read", R"({"connector":"github","path":"/repos/octo/missing"})")));
  api.push(AnthropicFake::stream(AnthropicFake::text_events({"Nothing there."})));
  say_to_scribe("look at octo/missing");
  e->until_turn_ends(scribe);
  Json result = tool_result(1);
  ASSERT_TRUE(result.is_object()) << api.requests().size();
  EXPECT_EQ(result["tool_use_id"], "toolu_1");
  EXPECT_EQ(result["content"], "404 github\n\n{\"message\":\"Not Found\"}");
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(services.server("github-api").requests().back().header("authorization"),
            "Bearer ghp_0123456789abcdef");
  EXPECT_EQ(e->value<std::string>("SELECT value FROM kv WHERE key=?",
                                  {"turn_read:" + std::to_string(scribe)}),
            "github");
}

TEST_F(ConnectorTurns, ADraftWrittenInATurnGoesOutAndComesBackAsAMessage) {
  connector("gmail", "gmail.write", "pasted-gmail-write");
  api.push(AnthropicFake::stream(AnthropicFake::tool_use_events(
      "toolu_2", "connector_write",
      R"({"connector":"gmail","action":"draft","params":{"to":"ann@example.com","subject":"Hi","body":"Hello"}})")));
  api.push(AnthropicFake::stream(AnthropicFake::text_events({"Drafted."})));
  say_to_scribe("draft a note to Ann");
  e->until_turn_ends(scribe);
  Json result = tool_result(1);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["content"],
            "Sending this gmail draft under drafts save without asking; the result will arrive as "
            "a new message.");
  EXPECT_EQ(result["is_error"], false);
  // The approval's message starts a later turn of the scribe's.
  e->wait_until([&] { return api.requests().size() >= 3; });
  auto sent = api.requests();
  ASSERT_GE(sent.size(), 3u);
  Json last = Json::parse(sent[2].body)["messages"].back();
  EXPECT_NE(last.dump().find("and it was sent.\\n200\\n"), std::string::npos) << last.dump();
  EXPECT_EQ(services.server("gmail-api").request_count(), 1u);
}

}  // namespace
}  // namespace vorlen::connectors
