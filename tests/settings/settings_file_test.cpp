// settings.toml on disk: the first-run template, loading with the
// environment's keys, and the keyed edits that keep the human's formatting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/platform/files.h"
#include "core/settings/settings.h"
#include "tests/base/numbered.h"
#include "tests/settings/settings_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::must;
using ::testing::Not;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::temp_folder;
using testing::write_file;

const std::string kTemplate =
    "# Vorlen settings.\n"
    "# API keys live in this file and are never shown in the app.\n"
    "# Edit, save, and Vorlen picks up the change on the next model call.\n"
    "\n"
    "default_model = \"claude-haiku-5-5\"\n"
    "daily_budget = 5.0\n"
    "# seatbelt or restricted (commands run in the bubblewrap sandbox, workspace only), or off\n"
    "sandbox_mode = \"restricted\"\n"
    "theme = \"ledger\"\n"
    "# clock (follow local time), day, night, or quick (a full day every four minutes)\n"
    "time_of_day = \"clock\"\n"
    "\n"
    "[anthropic]\n"
    "# api_key = \"sk-ant-...\"\n"
    "base_url = \"https://api.anthropic.com\"\n"
    "\n"
    "[openai]\n"
    "# Any OpenAI-compatible endpoint. Use models named \"openai:<model>\".\n"
    "# api_key = \"sk-...\"\n"
    "base_url = \"https://api.openai.com/v1\"\n"
    "\n"
    "[ollama]\n"
    "# Local models through Ollama. Use models named \"ollama:<model>\", e.g. "
    "\"ollama:qwen3.6:35b-a3b\".\n"
    "base_url = \"http://127.0.0.1:11434\"\n"
    "\n"
    "[phone]\n"
    "# The stable https address your phone uses to reach this computer (scripts/phone-access.sh "
    "sets it).\n"
    "public_url = \"\"\n"
    "port = 7777\n"
    "\n"
    "# Optional price overrides, dollars per million tokens.\n"
    "# [prices.\"openai:gpt-5-mini\"]\n"
    "# input = 0.25\n"
    "# output = 2.0\n";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// No key from the caller's environment leaks into a test.
class SettingsFile : public ::testing::Test {
 protected:
  ScopedEnv anthropic_{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
  fs::path dir_ = temp_folder("file");
  fs::path path_ = dir_ / "settings.toml";
};

TEST_F(SettingsFile, FirstLoadWritesTheTemplate) {
  Settings s = must(load_settings(path_));
  EXPECT_EQ(read_bytes(path_), kTemplate);
  EXPECT_EQ(std::count(kTemplate.begin(), kTemplate.end(), '\n'), 34);
  EXPECT_EQ(mode_of(path_), 0600u);
  // The template's addresses are the defaults; what it lacks takes defaults.
  EXPECT_EQ(s, default_settings());
}

TEST_F(SettingsFile, EnvironmentFillsAbsentOrEmptyKeys) {
  struct Case {
    const char* file;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"", "env-key", "env-key"},
      {"", " spaced key ", " spaced key "},
      {"", "", std::nullopt},
      {"[anthropic]\napi_key = \"\"\n", std::nullopt, std::nullopt},  // empty never survives
      {"[anthropic]\napi_key = \"\"\n", "env-key", "env-key"},
      {"[anthropic]\napi_key = \"file-key\"\n", "env-key", "file-key"},
      {"[anthropic]\napi_key = \"file-key\"\n", std::nullopt, "file-key"},
      {"", "bad\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(" / ") + c.env.value_or("<unset>"));
    write_file(path_, c.file);
    ScopedEnv env("ANTHROPIC_API_KEY", c.env);
    Settings s = must(load_settings(path_));
    EXPECT_EQ(s.anthropic.api_key, c.expected);
    EXPECT_FALSE(s.openai.api_key.has_value());
  }
  write_file(path_, "[openai]\napi_key = \"\"\n");
  ScopedEnv env("OPENAI_API_KEY", "open-env");
  EXPECT_EQ(must(load_settings(path_)).openai.api_key, std::optional<std::string>("open-env"));
}

TEST_F(SettingsFile, LoadErrors) {
  write_file(path_, "[prices.m]\ninput = 1\n");
  auto r = load_settings(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reading " + path_.string());
  EXPECT_THAT(r.error().render(), HasSubstr("missing field `output`"));

  write_file(path_, "theme = \"\xff\"\n");
  r = load_settings(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().render(), HasSubstr("valid UTF-8"));

  // A folder or a pipe where the file should be: an error that names the
  // file, with nothing written over it and nothing waited on, at a load or
  // at an edit.
  fs::path folder = dir_ / "folder.toml";
  fs::create_directory(folder);
  fs::path pipe = dir_ / "pipe.toml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& p : {folder, pipe}) {
    SCOPED_TRACE(p.string());
    const std::string want = "reading " + p.string() + ": " + std::string(kNotOrdinaryFile);
    auto loaded = load_settings(p);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().render(), want);
    Status edited = update_settings(Settings{}, p);
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error().render(), want);
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// A hand-written key that is not a string fails at start without printing it.
TEST_F(SettingsFile, MalformedKeyLineIsMaskedInTheLoadError) {
  write_file(path_, "[anthropic]\napi_key = sk-ant-api03-HANDWRITTEN\n");
  auto r = load_settings(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().render(), Not(HasSubstr("HANDWRITTEN")));
  EXPECT_THAT(r.error().render(), HasSubstr("2 | api_key = ***"));
}

TEST_F(SettingsFile, FirstSaveKeepsTheTemplateAndAddsMissingKeysInPlace) {
  Settings s = must(load_settings(path_));
  s.default_model = "claude-sonnet-5-5";
  s.daily_budget = 7;
  s.phone.port = 8123;
  ASSERT_TRUE(update_settings(s, path_).ok());
  std::string expected = kTemplate;
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("default_model = \"claude-haiku-5-5\"\n", "default_model = \"claude-sonnet-5-5\"\n");
  replace("daily_budget = 5.0\n", "daily_budget = 7.0\n");
  replace(
      "time_of_day = \"clock\"\n",
      "time_of_day = \"clock\"\nreference_model = \"claude-sonnet-5-5\"\nbudget_reset_hour = 0\n"
      "usage_count = true\n");
  replace("port = 7777\n", "port = 8123\nquiet_hours = \"\"\n");
  EXPECT_EQ(read_bytes(path_), expected);
  EXPECT_EQ(must(load_settings(path_)), s);

  // A second save with the same record changes nothing.
  ASSERT_TRUE(update_settings(s, path_).ok());
  EXPECT_EQ(read_bytes(path_), expected);
}

TEST_F(SettingsFile, SaveReplacesValuesInPlaceAndLeavesTheRestByteForByte) {
  const std::string head =
      "# my own notes\n"
      "\n"
      "# the model\n";
  const std::string middle =
      "\n"
      "[anthropic]\n"
      "api_key = \"sk-ant-keep-me\"   # mine\n"
      "base_url   =   \"https://proxy.internal\"\n"
      "unknown = [1,\n"
      "  2]\n"
      "\n"
      "[cloud]\n"
      "url = \"https://c\"\n"
      "secret = \"s\"\n"
      "\n"
      "[prices.\"m:x\"]\n"
      "input = 1\n"
      "output = 2\n";
  write_file(path_, head + "default_model = \"old\" # a note behind the value\n" +
                        "daily_budget=3\n"
                        "reference_model = \"r\"\n"
                        "budget_reset_hour = 2\n"
                        "sandbox_mode = \"off\"\n"
                        "usage_count = false\n"
                        "theme = 'parchment'\n"
                        "time_of_day = \"\"\"day\"\"\"\n" +
                        middle);
  Settings s = must(load_settings(path_));
  s.default_model = "new \"quoted\" \\ model";
  s.daily_budget = 0.1;
  s.time_of_day = "night";
  ASSERT_TRUE(update_settings(s, path_).ok());
  std::string text = read_bytes(path_);
  EXPECT_EQ(text, head + "default_model = \"new \\\"quoted\\\" \\\\ model\"\n" +
                      "daily_budget = 0.1\n"
                      "reference_model = \"r\"\n"
                      "budget_reset_hour = 2\n"
                      "sandbox_mode = \"off\"\n"
                      "usage_count = false\n"
                      "theme = \"parchment\"\n"
                      "time_of_day = \"night\"\n" +
                      middle +
                      "\n"
                      "[openai]\n"
                      "base_url = \"https://api.openai.com/v1\"\n"
                      "\n"
                      "[ollama]\n"
                      "base_url = \"http://127.0.0.1:11434\"\n"
                      "\n"
                      "[phone]\n"
                      "public_url = \"\"\n"
                      "port = 7777\n"
                      "quiet_hours = \"\"\n");
  EXPECT_EQ(must(load_settings(path_)), s);
}

TEST_F(SettingsFile, SavedValuesReadBackExactly) {
  write_file(path_, kTemplate);
  Settings s;
  s.default_model = "tab\tnewline\nquote\"back\\slash\x01 ü 漢";
  s.sandbox_mode = "";
  s.daily_budget = 1e300;
  s.budget_reset_hour = 255;
  s.usage_count = false;
  s.openai.base_url = "http://[::1]:9/v1";
  s.phone = {"https://p.example", 65535, "22-7"};
  for (double budget : {1e300, 0.1, 5.0, 1e-7, 123456789.0, -0.0}) {
    s.daily_budget = budget;
    ASSERT_TRUE(update_settings(s, path_).ok());
    EXPECT_EQ(must(load_settings(path_)), s) << read_bytes(path_);
  }
}

TEST_F(SettingsFile, SaveNeverWritesEnvironmentKeys) {
  write_file(path_, kTemplate);
  ScopedEnv env("ANTHROPIC_API_KEY", "sk-ant-FROMENV");
  Settings s = must(load_settings(path_));
  ASSERT_EQ(s.anthropic.api_key, std::optional<std::string>("sk-ant-FROMENV"));
  ASSERT_TRUE(update_settings(s, path_).ok());
  EXPECT_THAT(read_bytes(path_), Not(HasSubstr("FROMENV")));
}

TEST_F(SettingsFile, SetApiKey) {
  write_file(path_, kTemplate);
  auto r = set_api_key(path_, "Anthropic", std::string("k"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "keys are for anthropic or openai");
  EXPECT_EQ(read_bytes(path_), kTemplate);

  ASSERT_TRUE(set_api_key(path_, "anthropic", std::string("  sk-ant-xyz \n")).ok());
  std::string expected = kTemplate;
  auto at = expected.find("base_url = \"https://api.anthropic.com\"\n");
  expected.insert(at + std::string("base_url = \"https://api.anthropic.com\"\n").size(),
                  "api_key = \"sk-ant-xyz\"\n");
  EXPECT_EQ(read_bytes(path_), expected);
  EXPECT_EQ(mode_of(path_), 0600u);

  // A blank key removes it; the file is the template again.
  ASSERT_TRUE(set_api_key(path_, "anthropic", std::string("   ")).ok());
  EXPECT_EQ(read_bytes(path_), kTemplate);
  // Removing a key that is not there changes nothing.
  ASSERT_TRUE(set_api_key(path_, "openai", std::nullopt).ok());
  EXPECT_EQ(read_bytes(path_), kTemplate);
}

TEST_F(SettingsFile, RemovingAKeyWithoutItsSectionLeavesAnEmptySection) {
  write_file(path_, "default_model = \"m\"\n");
  ASSERT_TRUE(set_api_key(path_, "openai", std::nullopt).ok());
  EXPECT_EQ(read_bytes(path_), "default_model = \"m\"\n\n[openai]\n");
}

TEST_F(SettingsFile, EditsOfAMissingFileHoldOnlyTheirKeys) {
  ASSERT_TRUE(set_api_key(path_, "openai", std::string("sk-1")).ok());
  EXPECT_EQ(read_bytes(path_), "[openai]\napi_key = \"sk-1\"\n");
  EXPECT_EQ(mode_of(path_), 0600u);
}

TEST_F(SettingsFile, CloudIdentityGoesBeforeTheClosingComments) {
  write_file(path_, kTemplate);
  ASSERT_TRUE(save_cloud_identity(path_, CloudIdentity{"mac-1", "sec-1", "tok-1"}).ok());
  std::string expected = kTemplate;
  expected.insert(expected.find("# Optional price"),
                  "[cloud]\nmac_id = \"mac-1\"\nsecret = \"sec-1\"\ntunnel_token = \"tok-1\"\n\n");
  EXPECT_EQ(read_bytes(path_), expected);

  ASSERT_TRUE(save_cloud_identity(path_, std::nullopt).ok());
  Settings s = must(load_settings(path_));
  EXPECT_EQ(s.cloud, (CloudCfg{std::string(kDefaultCloudUrl), "", "", ""}));
  EXPECT_THAT(read_bytes(path_),
              HasSubstr("[cloud]\nmac_id = \"\"\nsecret = \"\"\ntunnel_token = \"\"\n"));
}

// The file holds keys: an edit never overwrites what it cannot read, and a
// section it cannot edit in place fails without writing.
TEST_F(SettingsFile, EditsRefuseFilesTheyCannotEditSafely) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[anthropic]\napi_key = \"sk-ant-KEEP\"\nbroken = \n", "does not read as TOML"},
      {"phone = [\"https://p\", 8000]\n", "[phone] is written as an array"},
      {"phone = { port = 8000 }\n", "[phone] is written inline"},
      {"phone.port = 8000\n", "[phone] is written with dotted keys"},
      {"phone = 3\n", "[phone] is a plain value"},
      {"[[phone]]\nport = 1\n", "[phone] is written as an array"},
      {"[phone.extra]\nx = 1\n", "[phone] has no header line of its own"},
      {"default_model.x = 1\n", "default_model is a table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path_, c.text);
    auto r = update_settings(Settings{}, path_);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().render(), HasSubstr(c.error));
    EXPECT_THAT(r.error().render(), Not(HasSubstr("KEEP")));
    EXPECT_EQ(read_bytes(path_), c.text);
  }
}

TEST_F(SettingsFile, EditsKeepCrlfLineEnds) {
  write_file(path_, "# notes\r\ntheme = \"ledger\" # x\r\n\r\n[phone]\r\nport = 1\r\n");
  ASSERT_TRUE(update_settings(Settings{}, path_).ok());
  std::string text = read_bytes(path_);
  EXPECT_THAT(text, ::testing::StartsWith("# notes\r\ntheme = \"ledger\"\r\n"));
  EXPECT_THAT(text,
              HasSubstr("[phone]\r\nport = 7777\r\npublic_url = \"\"\r\nquiet_hours = \"\"\r\n"));
  EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);  // no bare line feed
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    EXPECT_EQ(text[at - 1], '\r') << "at " << at;
  }
}

TEST_F(SettingsFile, EditsFollowASymbolicLink) {
  fs::path real = dir_ / "real.toml";
  write_file(real, kTemplate);
  fs::create_symlink("real.toml", path_);
  ASSERT_TRUE(set_api_key(path_, "openai", std::string("sk-linked")).ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_THAT(read_bytes(real), HasSubstr("api_key = \"sk-linked\""));
}

TEST_F(SettingsFile, EditsTightenTheFileMode) {
  write_file(path_, kTemplate);
  fs::permissions(path_, fs::perms(0644));
  ASSERT_TRUE(set_api_key(path_, "openai", std::string("sk-1")).ok());
  EXPECT_EQ(mode_of(path_), 0600u);
}

// Edits at the same time each read, change and write the whole file; none
// may drop another's change.
TEST_F(SettingsFile, ConcurrentEditsKeepEveryChange) {
  write_file(path_, kTemplate);
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(set_api_key(path_, "anthropic", "sk-ant-" + std::to_string(i)).ok());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(set_api_key(path_, "openai", "sk-" + std::to_string(i)).ok());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      CloudIdentity identity{"m", test_support::numbered("s", i), "t"};
      EXPECT_TRUE(save_cloud_identity(path_, identity).ok());
    }
  });
  threads.emplace_back([&] {
    Settings s;
    for (int i = 0; i < kRounds; ++i) {
      s.phone.port = static_cast<std::uint16_t>(9000 + i);
      EXPECT_TRUE(update_settings(s, path_).ok());
    }
  });
  for (auto& t : threads) t.join();
  Settings s = must(load_settings(path_));
  EXPECT_EQ(s.anthropic.api_key, "sk-ant-" + std::to_string(kRounds - 1));
  EXPECT_EQ(s.openai.api_key, "sk-" + std::to_string(kRounds - 1));
  EXPECT_EQ(s.cloud.secret, "s" + std::to_string(kRounds - 1));
  EXPECT_EQ(s.phone.port, 9000 + kRounds - 1);
}

}  // namespace
}  // namespace vorlen
