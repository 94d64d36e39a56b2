// The settings view: flags in place of keys, nothing secret, keys in their
// order, accounts asked in their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/settings/settings.h"

namespace vorlen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Settings full_settings() {
  Settings s;
  s.anthropic.api_key = "sk-ant-VIEWSECRET";
  s.anthropic.base_url = "https://anthropic.internal";
  s.openai.api_key = "";
  s.cloud = {"https://cloud.example", "MACID1", "CLOUDSECRET", "TUNNELTOKEN"};
  s.prices["m"] = Price{1, 2};
  s.budget_reset_hour = 30;
  s.phone.quiet_hours = "22-7";
  return s;
}

TEST(SettingsView, FlagsInPlaceOfSecrets) {
  std::vector<std::string> asked;
  AccountProbes probes;
  probes.claude_installed = [] { return true; };
  probes.probe = [&](const std::string& name) {
    asked.push_back(name);
    return AccountStatus{name == "claude", false,
                         name == "gemini" ? std::optional<std::string>("n") : std::nullopt};
  };
  SettingsView v = build_settings_view(full_settings(), "/data/settings.toml", probes);
  EXPECT_THAT(asked, ElementsAre("claude", "chatgpt", "gemini"));
  EXPECT_TRUE(v.anthropic_key_set);
  EXPECT_TRUE(v.openai_key_set);  // empty but present
  EXPECT_TRUE(v.claude_code_installed);
  EXPECT_TRUE(v.cloud_address);
  EXPECT_EQ(v.budget_reset_hour, 30);
  EXPECT_EQ(v.settings_path, "/data/settings.toml");

  std::string json = settings_view_json(v).dump();
  for (const char* secret :
       {"VIEWSECRET", "CLOUDSECRET", "TUNNELTOKEN", "MACID1", "anthropic.internal", "prices"}) {
    EXPECT_THAT(json, Not(HasSubstr(secret)));
  }
}

TEST(SettingsView, KeysInDeclarationOrder) {
  Settings s;
  s.cloud.tunnel_token = "t";  // no mac id, no secret: still an address
  SettingsView v = build_settings_view(s, "/p");
  OrderedJson j = settings_view_json(v);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ElementsAre("default_model", "reference_model", "daily_budget", "budget_reset_hour",
                          "sandbox_mode", "theme", "time_of_day", "anthropic_key_set",
                          "openai_key_set", "claude_code_installed", "accounts", "openai_base_url",
                          "ollama_url", "public_url", "phone_port", "quiet_hours", "cloud_url",
                          "cloud_address", "usage_count", "settings_path"));
  std::vector<std::string> accounts;
  for (auto it = j["accounts"].begin(); it != j["accounts"].end(); ++it)
    accounts.push_back(it.key());
  EXPECT_THAT(accounts, ElementsAre("chatgpt", "claude", "gemini"));
  EXPECT_TRUE(j["accounts"]["claude"]["note"].is_null());
  EXPECT_EQ(j["cloud_address"], true);
  EXPECT_EQ(j["anthropic_key_set"], false);
}

TEST(SettingsView, SerializedIndented) {
  std::ostringstream out;
  ASSERT_TRUE(serialize_settings_view(build_settings_view(Settings{}, "/p"), out).ok());
  EXPECT_THAT(out.str(), ::testing::StartsWith("{\n  \"default_model\": \"claude-haiku-5-5\",\n"
                                               "  \"reference_model\": \"claude-sonnet-5-5\",\n"
                                               "  \"daily_budget\": 5.0,\n"));
  EXPECT_THAT(out.str(),
              HasSubstr("  \"accounts\": {\n    \"chatgpt\": {\n      \"installed\": false,"));
}

TEST(SettingsView, PathNotUtf8ShowsReplacementCharacter) {
  SettingsView v = build_settings_view(Settings{}, std::filesystem::path("/data/a\xff"
                                                                         "b/settings.toml"));
  EXPECT_EQ(v.settings_path,
            "/data/a\xEF\xBF\xBD"
            "b/settings.toml");
}

}  // namespace
}  // namespace vorlen
