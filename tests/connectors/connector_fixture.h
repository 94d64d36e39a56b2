// A core state for the connector tests: the tool tests' core state with an
// HTTP client that trusts the test authority, the connected services'
// stand-ins pointed at through the origins table, the connectors, tools and
// petitions installed, and a settlement with an agent holding every tool
// group. The process-wide token caches are emptied after each test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/agents/worker.h"
#include "core/base/json_reader.h"
#include "core/connectors/operations.h"
#include "core/oauth/token_cache.h"
#include "core/petitions/install.h"
#include "core/petitions/petitions.h"
#include "core/rpc/connector_services.h"
#include "core/rpc/dispatch.h"
#include "core/tools/connector_tools.h"
#include "core/vault/vault.h"
#include "tests/fakes/service_fakes.h"
#include "tests/fakes/test_ca.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::connectors::testing_support {

class ConnectorFixture : public tools::testing_support::ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    HttpOptions options;
    options.ca_file = fakes::test_ca().ca_file;
    core().http_client = std::make_shared<HttpClient>(options);
    fakes_.emplace();
    agents::install_snapshot_readers();
    install_connectors();
    petitions::install_petitions();
    vorlen_ = found("Ostrivanne");
    set_kv("current_vorlen", std::to_string(vorlen_));
    scribe_ = add_agent(vorlen_, "scribe");
  }
  void TearDown() override {
    rpc::set_connector_services({});
    rpc::set_control_services({});
    petitions::set_petition_services({});
    tools::set_write_approver({});
    fakes_.reset();
    for (const char* name :
         {"github", "github.write", "jira", "linear", "linear.write", "notion", "gmail",
          "gmail.write", "slack", "slack.write", "google-drive", "signin.google",
          "signin.google.write", "signin.slack", "signin.slack.write", "signin.microsoft"}) {
      oauth::forget_cached_token(name);
    }
    ToolsFixture::TearDown();
  }

  fakes::FakeServer& fake(std::string_view key) { return fakes_->server(key); }
  std::string origin(std::string_view key) { return fakes_->origin(key); }
  const std::filesystem::path& root() { return core().paths.root; }

  // Adds the connector with the address given, or its catalogue address.
  void connector(const std::string& name, const std::optional<std::string>& url = std::nullopt) {
    Json req = {{"op", "connector_set"}, {"name", name}};
    if (url) req["base_url"] = *url;
    auto r = op(req);
    ASSERT_TRUE(r.ok()) << r.error().render();
  }
  void secret(const std::string& name, const std::string& value) {
    ASSERT_TRUE(vault::vault_write(root(), name, value).ok());
  }

  Result<Json> op(const Json& request) {
    auto rpc = read_rpc_text(request.dump());
    if (!rpc) return rpc.error();
    return rpc::dispatch_rpc(state(), std::move(rpc).value());
  }
  std::string answer_of(const Json& request) {
    auto r = op(request);
    return r ? compact_json(*r) : "error: " + r.error().render();
  }

  tools::ToolOutput read(const std::string& connector, const std::string& path,
                         const Json& body = nullptr) {
    Json in = {{"connector", connector}, {"path", path}};
    if (!body.is_null()) in["body"] = body;
    return call(scribe_, "connector_read", in);
  }

  std::int64_t vorlen_ = 0, scribe_ = 0;

 private:
  std::optional<fakes::ServiceFakes> fakes_;
};

}  // namespace vorlen::connectors::testing_support
