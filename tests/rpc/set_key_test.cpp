// Storing a provider's key through the dispatcher: the trimmed key is
// written or removed, a failed live check stores nothing, and a stored key
// moves the agents still on "rehearsal" to a real model.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/settings/settings.h"
#include "tests/base/file_bytes.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

using test_support::read_bytes;
using testing_support::CoreFixture;
using testing_support::run;

class SetKey : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VORLEN_STARTER_MODEL");
    unsetenv("ANTHROPIC_API_KEY");
    unsetenv("OPENAI_API_KEY");
    // A settings file whose Anthropic address reaches nothing, so a live
    // check fails at once without leaving this machine.
    std::string text = settings_template();
    auto at = text.find("https://api.anthropic.com");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 25, "http://127.0.0.1:9");
    std::ofstream(f.state()->paths.settings_path) << text;
    vorlen_id = f.found("Ostrivanne");
    helper = f.agent(vorlen_id, "typewriter");
  }
  CoreFixture f;
  std::int64_t vorlen_id = 0, helper = 0;
};

TEST_F(SetKey, OutcomesByKeyProviderAndCheck) {
  struct Case {
    const char* request;
    const char* want;  // the result, or the start of the error
    bool key_in_file;
  } cases[] = {
      {R"({"op":"set_key","provider":"anthropic","key":"   "})", R"({"stored":false})", false},
      {R"({"op":"set_key","provider":"anthropic","key":null})", R"({"stored":false})", false},
      {R"({"op":"set_key","provider":"gemini","key":"g-1","check":false})",
       "keys are for anthropic or openai", false},
      {R"({"op":"set_key","provider":"gemini","key":"g-1"})", "keys are for anthropic or openai",
       false},
      {R"({"op":"set_key","provider":"anthropic","key":"sk-ant-1"})",
       "couldn't reach anthropic to check the key", false},
  };
  for (const Case& c : cases) {
    auto r = run(f, c.request);
    std::string got = r.ok() ? json_text(*r) : r.error().render();
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.request << " -> " << got;
    EXPECT_EQ(read_bytes(f.state()->paths.settings_path).find("sk-ant-1") != std::string::npos,
              c.key_in_file)
        << c.request;
  }
  // Nothing was stored, so nobody moved.
  EXPECT_EQ(f.text("SELECT model FROM agents WHERE slug='mayor'"), "rehearsal");
}

TEST_F(SetKey, AStoredKeyIsTrimmedAndMovesAgentsOffRehearsal) {
  auto r = run(f, R"({"op":"set_key","provider":"anthropic","key":"  sk-ant-2 ","check":false})");
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(json_text(*r), R"({"stored":true})");
  EXPECT_NE(read_bytes(f.state()->paths.settings_path).find("api_key = \"sk-ant-2\""),
            std::string::npos);
  EXPECT_EQ(current_settings(*f.state()).anthropic.api_key, std::optional<std::string>("sk-ant-2"));
  EXPECT_EQ(f.text("SELECT model FROM agents WHERE slug='mayor'"), "claude-sonnet-5-5");
  EXPECT_EQ(f.text("SELECT model FROM agents WHERE slug='typewriter'"), "claude-haiku-5-5");

  // Removing it again answers false and leaves the models as they are.
  auto removed = run(f, R"({"op":"set_key","provider":"anthropic","key":""})");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(json_text(*removed), R"({"stored":false})");
  EXPECT_EQ(read_bytes(f.state()->paths.settings_path).find("sk-ant-2"), std::string::npos);
}

}  // namespace
}  // namespace vorlen::rpc
