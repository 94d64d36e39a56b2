// Folder rules and their offers, and the stored rules: loading this run's
// rules of a project, the settings panel's view and removal.
#include <gtest/gtest.h>

#include "core/allow/allow.h"
#include "core/rpc/events.h"
#include "tests/sandbox/sandbox_test_util.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::allow {
namespace {

namespace fs = std::filesystem;
using sandbox::testing_support::TempFolder;

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"proj/src", ".ssh", ".config/app", ".local/share/Vorlen", "Library",
                          "Keychains-x", "data"}) {
      fs::create_directories(home_ / d);
    }
    fs::create_directory_symlink(home_ / ".ssh", home_ / "proj" / "keys");
    fs::create_directory_symlink(home_ / ".ssh", home_ / "innocent");
  }
  FolderLimits limits() const { return {home_, home_ / "data"}; }
  TempFolder dir_;
  fs::path home_ = dir_.path() / "home";
};

TEST_F(Folders, WhichFoldersMayBeAllowedForGood) {
  struct Case {
    std::string folder;  // below the home folder; "/" + ... for absolute
    bool allowable;
  };
  const Case cases[] = {
      {"proj", true},         {"proj/src", true},
      {"not/made/yet", true}, {"", false},  // the home folder itself
      {".ssh", false},        {".ssh/sub", false},
      {".config/app", false}, {".local/share/Vorlen", false},
      {"Library", false},     {"Keychains-x", false},
      {"data", false},      // the program's data folder
      {"innocent", false},  // a link to .ssh
      {"proj/keys", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_allowable(home_ / c.folder, limits()), c.allowable) << c.folder;
  }
  EXPECT_FALSE(folder_allowable("/etc", limits()));
  EXPECT_FALSE(folder_allowable("relative/path", limits()));
  EXPECT_FALSE(folder_allowable(home_ / "proj", FolderLimits{}));
}

TEST_F(Folders, OffersAndGrants) {
  auto file_offer = offer_always_folder("read_file", home_ / "proj/src/main.c", limits());
  ASSERT_TRUE(file_offer.has_value());
  EXPECT_EQ(file_offer->values, std::vector<std::string>{(home_ / "proj/src").string()});
  EXPECT_EQ(file_offer->label, "Always allow ~/proj/src");
  EXPECT_EQ(json_text(always_json(*file_offer)),
            R"({"kind":"folder","label":"Always allow ~/proj/src","value":")" +
                (home_ / "proj/src").string() + R"("})");
  auto list_offer = offer_always_folder("list_files", home_ / "proj", limits());
  ASSERT_TRUE(list_offer.has_value());
  EXPECT_EQ(list_offer->label, "Always allow ~/proj");
  EXPECT_FALSE(offer_always_folder("read_file", home_ / "notes.txt", limits()).has_value());
  EXPECT_FALSE(offer_always_folder("read_file", home_ / ".ssh/id_rsa", limits()).has_value());
  EXPECT_FALSE(offer_always_folder("read_file", "/", limits()).has_value());

  const std::vector<Rule> rules = {{RuleKind::program, (home_ / "proj").string()},
                                   {RuleKind::folder, (home_ / "proj").string()},
                                   {RuleKind::folder, (home_ / ".ssh").string()}};
  struct Case {
    std::string path;
    bool granted;
  };
  const Case cases[] = {
      {"proj", true},         {"proj/src/a.c", true},      {"proj/../proj/x", true},
      {"projects/x", false},  {"proj/keys/id_rsa", false},  // leads into .ssh
      {".ssh/id_rsa", false},                               // a folder rule that may not be held
      {"other/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_granted(home_ / c.path, rules, limits()), c.granted) << c.path;
  }
}

using tools::testing_support::ToolsFixture;

class StoredRules : public ToolsFixture {
 protected:
  std::int64_t project(std::int64_t vorlen_id, const std::string& name, bool archived = false) {
    std::optional<std::string> archived_at;
    if (archived) archived_at = "2026-01-02T00:00:00+00:00";
    return exec("INSERT INTO projects(vorlen_id, name, created_at, archived_at) VALUES(?,?,?,?)",
                {vorlen_id, name, "2026-01-01T00:00:00+00:00", archived_at});
  }
  void grant(std::int64_t project, const std::string& kind, const std::string& value,
             const std::string& boot) {
    exec("INSERT INTO grants(project_id, kind, value, boot, created_at) VALUES(?,?,?,?,?)",
         {project, kind, value, boot, "2026-01-01T00:00:00+00:00"});
  }
};

TEST_F(StoredRules, ViewListsThisRunsRulesOfOpenProjects) {
  std::int64_t v = found("Ostrivanne");
  std::int64_t other = found("Elsewhere");
  exec("INSERT INTO kv(key,value) VALUES('current_vorlen', ?)", {std::to_string(v)});
  std::int64_t web = project(v, "Website");
  std::int64_t docs = project(v, "Docs");
  std::int64_t old = project(v, "Old", true);
  std::int64_t theirs = project(other, "Theirs");
  const std::string boot = core().boot_id;
  grant(docs, "folder", "/home/a/docs", boot);
  grant(web, "program", "git", boot);
  grant(web, "service", "slack", boot);     // not an allow rule
  grant(web, "program", "npm", "earlier");  // an earlier run
  grant(web, "folder", "/home/a/site", boot);
  grant(old, "program", "ls", boot);     // archived project
  grant(theirs, "program", "ls", boot);  // another settlement

  auto view = allow_rules_view(core());
  ASSERT_TRUE(view.ok()) << view.error().render();
  EXPECT_EQ(json_text(*view),
            R"([{"kind":"program","project":)" + std::to_string(web) +
                R"(,"project_name":"Website","value":"git"},{"kind":"folder","project":)" +
                std::to_string(web) +
                R"(,"project_name":"Website","value":"/home/a/site"},{"kind":"folder","project":)" +
                std::to_string(docs) + R"(,"project_name":"Docs","value":"/home/a/docs"}])");

  EXPECT_EQ(load_project_grants(core(), web),
            (std::vector<Rule>{{RuleKind::program, "git"}, {RuleKind::folder, "/home/a/site"}}));
}

TEST_F(StoredRules, RemovalFromOneProjectOrAll) {
  std::int64_t v = found("Ostrivanne");
  exec("INSERT INTO kv(key,value) VALUES('current_vorlen', ?)", {std::to_string(v)});
  std::int64_t a = project(v, "A");
  std::int64_t b = project(v, "B");
  const std::string boot = core().boot_id;
  grant(a, "folder", "/home/x", boot);
  grant(b, "folder", "/home/x", boot);
  grant(b, "folder", "/home/x", "earlier");
  grant(b, "program", "/home/x", boot);
  events();

  ASSERT_TRUE(remove_allow_rule(core(), {RuleKind::folder, "/home/x"}, a).ok());
  EXPECT_EQ(number("SELECT COUNT(*) FROM grants WHERE project_id=?", {a}), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM grants WHERE project_id=?", {b}), 3);
  EXPECT_EQ(event_types(), std::vector<std::string>{"settings"});

  ASSERT_TRUE(remove_allow_rule(core(), {RuleKind::folder, "/home/x"}, std::nullopt).ok());
  EXPECT_EQ(number("SELECT COUNT(*) FROM grants WHERE kind='folder'"), 0) << "every run's rows";
  EXPECT_EQ(number("SELECT COUNT(*) FROM grants WHERE kind='program'"), 1);
  // Nothing to remove is no error, and the settings are announced all the same.
  ASSERT_TRUE(remove_allow_rule(core(), {RuleKind::program, "nothing"}, std::nullopt).ok());
  ASSERT_TRUE(remove_allow_rule(core(), {RuleKind::program, "git"}, 999).ok());
  EXPECT_EQ(event_types(), (std::vector<std::string>{"settings", "settings", "settings"}));
}

TEST_F(StoredRules, AlwaysChoiceBecomesThisRunsRules) {
  std::int64_t v = found("Ostrivanne");
  std::int64_t p = project(v, "P");
  AlwaysChoice programs{RuleKind::program, {"git", "wc"}, "Always allow git, wc"};
  ASSERT_TRUE(store_always_choice(core(), p, programs).ok());
  ASSERT_TRUE(store_always_choice(core(), p, programs).ok()) << "twice is no error";
  EXPECT_EQ(load_project_grants(core(), p),
            (std::vector<Rule>{{RuleKind::program, "git"}, {RuleKind::program, "wc"}}));
  EXPECT_EQ(text("SELECT boot FROM grants LIMIT 1"), core().boot_id);
}

}  // namespace
}  // namespace vorlen::allow
