// The core state's copy of the settings: hand edits picked up without a
// restart, broken edits ignored until fixed, saves that do not load their own
// write again, and the events each announces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings/settings.h"
#include "core/state/state.h"
#include "tests/settings/settings_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::must;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::temp_folder;
using testing::write_file;

class SettingsState : public ::testing::Test {
 protected:
  SettingsState() {
    paths_ = Paths::under(temp_folder("state"));
    Settings loaded = must(load_settings(paths_.settings_path));
    auto db = db::Connection::open_memory();
    EXPECT_TRUE(db.ok());
    state_ = CoreState::create(std::move(db).value(),
                               CoreStateInit{.paths = paths_,
                                             .settings = std::make_shared<const Settings>(loaded),
                                             .settings_stamp = file_stamp(paths_.settings_path)});
    events_.emplace(state_->subscribe_events());
  }
  ~SettingsState() override { set_budget_recheck(nullptr); }

  // The types of the events sent since the last call.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto e = events_->try_recv(); e.ok(); e = events_->try_recv())
      out.push_back(e.value().type());
    return out;
  }

  // Rewrites the file as a human would, with a modification time of its own.
  void hand_edit(const std::string& text) {
    write_file(paths_.settings_path, text);
    bump_time();
  }
  void bump_time() {
    static int step = 0;
    fs::last_write_time(paths_.settings_path,
                        fs::file_time_type::clock::now() + std::chrono::seconds(++step));
  }

  ScopedEnv anthropic_{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
  Paths paths_;
  std::shared_ptr<CoreState> state_;
  std::optional<EventReceiver> events_;
};

TEST_F(SettingsState, UnchangedFileIsNotLoadedAgain) {
  EXPECT_EQ(current_settings(*state_), default_settings());
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SettingsState, HandEditIsPickedUpWithoutARestart) {
  hand_edit(read_bytes(paths_.settings_path) + "\n[prices.\"m\"]\ninput = 1\noutput = 2\n");
  std::string text = read_bytes(paths_.settings_path);
  text.replace(text.find("theme = \"ledger\""), 16, "theme = \"parchment\"");
  hand_edit(text);
  Settings s = current_settings(*state_);
  EXPECT_EQ(s.theme, "parchment");
  EXPECT_EQ(s.prices.at("m"), (Price{1, 2}));
  EXPECT_THAT(events(), ElementsAre("settings"));
  EXPECT_EQ(current_settings(*state_).theme, "parchment");
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SettingsState, TouchingTheFileLoadsItAgain) {
  bump_time();
  EXPECT_EQ(current_settings(*state_), default_settings());
  EXPECT_THAT(events(), ElementsAre("settings"));
}

TEST_F(SettingsState, BrokenHandEditKeepsThePreviousSettingsUntilFixed) {
  std::string good = read_bytes(paths_.settings_path);
  hand_edit("theme = \"parchment\"\nbroken = \n");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(current_settings(*state_).theme, "ledger");
  reload_settings(*state_);
  EXPECT_EQ(current_settings(*state_).theme, "ledger");
  EXPECT_THAT(events(), IsEmpty());

  hand_edit("theme = \"parchment\"\n");
  EXPECT_EQ(current_settings(*state_).theme, "parchment");
  EXPECT_THAT(events(), ElementsAre("settings"));
}

TEST_F(SettingsState, DeletedFileBringsBackTheTemplate) {
  Settings s = default_settings();
  s.theme = "parchment";
  ASSERT_TRUE(store_settings(*state_, s).ok());
  events();
  fs::remove(paths_.settings_path);
  EXPECT_EQ(current_settings(*state_).theme, "ledger");
  EXPECT_TRUE(fs::exists(paths_.settings_path));
  // The first load recorded "no time"; the next one settles on the new file's.
  EXPECT_EQ(current_settings(*state_).theme, "ledger");
  EXPECT_THAT(events(), ElementsAre("settings", "settings"));
  EXPECT_EQ(current_settings(*state_).theme, "ledger");
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SettingsState, StoreWritesSwapsAnnouncesAndRechecks) {
  int rechecks = 0;
  set_budget_recheck([&](CoreState&) -> Status {
    ++rechecks;
    return Error("database is locked");
  });
  Settings s = current_settings(*state_);
  s.daily_budget = 12.5;
  Status r = store_settings(*state_, s);
  // The re-check's failure comes back, after the save took effect.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "database is locked");
  EXPECT_EQ(rechecks, 1);
  EXPECT_EQ(current_settings(*state_).daily_budget, 12.5);
  EXPECT_EQ(must(load_settings(paths_.settings_path)).daily_budget, 12.5);
  // The save's own write is not loaded again: one announcement, the save's.
  EXPECT_THAT(events(), ElementsAre("settings"));
}

TEST_F(SettingsState, FailedStoreChangesNothing) {
  // Where the file should be stands a folder: the edit cannot read it.
  fs::remove(paths_.settings_path);
  fs::create_directory(paths_.settings_path);
  Settings s = default_settings();
  s.theme = "parchment";
  EXPECT_FALSE(store_settings(*state_, s).ok());
  {
    std::shared_lock hold(state_->settings_lock);
    EXPECT_EQ(state_->settings->theme, "ledger");
  }
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SettingsState, ReloadAnnouncesSettingsThenAgents) {
  hand_edit("default_model = \"m2\"\n");
  reload_settings(*state_);
  EXPECT_THAT(events(), ElementsAre("settings", "agents"));
  EXPECT_EQ(fresh_settings(*state_).default_model, "m2");
  EXPECT_THAT(events(), ElementsAre("settings", "agents"));
}

TEST_F(SettingsState, KeyEditsReachMemoryThroughReload) {
  ASSERT_TRUE(set_api_key(paths_.settings_path, "anthropic", std::string(" sk-ant-new ")).ok());
  reload_settings(*state_);
  EXPECT_EQ(current_settings(*state_).anthropic.api_key, std::optional<std::string>("sk-ant-new"));

  ASSERT_TRUE(save_cloud_identity(paths_.settings_path, CloudIdentity{"mac", "sec", "tok"}).ok());
  Settings s = current_settings(*state_);
  EXPECT_EQ(s.cloud.secret, "sec");
  EXPECT_EQ(state_->cloud_credentials(),
            std::make_optional(std::make_pair(std::string(kDefaultCloudUrl), std::string("sec"))));
}

}  // namespace
}  // namespace vorlen
