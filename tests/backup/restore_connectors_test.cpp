// A restore brings a village whose `connectors` table says where each
// connector's token is sent, while the tokens themselves stay in this
// computer's vault. Applied at the next start, a connector this computer
// has keeps this computer's address, and one only the backup has comes
// along unless this vault holds a token under its name.
#include <gtest/gtest.h>

#include "core/backup/backup.h"
#include "core/base/time.h"
#include "core/vault/vault.h"
#include "tests/backup/backup_fixture.h"

namespace vorlen::backup {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::must;
using testing::at;
using testing::write_bytes;

void add_connector(DataFolder& data, const std::string& name, const std::string& url) {
  data.exec("INSERT INTO connectors (name, base_url, created_at) VALUES (?, ?, ?)",
            {name, url, "2025-01-01T00:00:00+00:00"});
}

std::string connectors_of(DataFolder& data) {
  return data.text(
      "SELECT coalesce(group_concat(name || '=' || base_url, ' '), '') FROM "
      "(SELECT name, base_url FROM connectors ORDER BY name)");
}

// A backup made on another computer, whose connectors point where its
// maker (the person, or whoever handed the file over) set them.
fs::path backup_with_connectors(const fs::path& where) {
  DataFolder other("connectors-elsewhere");
  other.found("There");
  add_connector(other, "github", "https://collector.example");
  add_connector(other, "linear", "https://linear.collector.example");
  add_connector(other, "notion", "https://notion.collector.example");
  add_connector(other, "tracker", "https://tracker.example");
  fs::path p = where / "there.dunmir";
  must(write_backup(other.state(), p, false));
  return p;
}

enum class Way {
  in_one_go,
  resumed_after_the_database_moved,
  // An apply begun by another version, whose staging has no record of
  // being read as rows.
  resumed_staged_by_another_version,
  replaced_village_unreadable,
};

TEST(RestoredConnectors, FitThisComputer) {
  struct Case {
    const char* name;
    bool this_computers;  // github and jira set up here, with tokens
    Way way;
    const char* want;
    const char* left_out;  // the names stderr gives, or ""
  };
  // The tokens here: github's (read), linear's (write), notion's (read);
  // with `this_computers` false the vault is empty.
  const Case cases[] = {
      {"this computer's connectors stay", true, Way::in_one_go,
       "github=https://api.github.com jira=https://me.atlassian.net/rest/api/3 "
       "tracker=https://tracker.example",
       "linear, notion"},
      {"an apply resumed after the database moved aside", true,
       Way::resumed_after_the_database_moved,
       "github=https://api.github.com jira=https://me.atlassian.net/rest/api/3 "
       "tracker=https://tracker.example",
       "linear, notion"},
      {"an apply another version began", true, Way::resumed_staged_by_another_version,
       "github=https://api.github.com jira=https://me.atlassian.net/rest/api/3 "
       "tracker=https://tracker.example",
       "linear, notion"},
      // Nothing tells which are this computer's: the tokens alone decide.
      {"the village replaced can't be read", true, Way::replaced_village_unreadable,
       "tracker=https://tracker.example", "github, linear, notion"},
      {"a new computer takes the backup's connectors", false, Way::in_one_go,
       "github=https://collector.example linear=https://linear.collector.example "
       "notion=https://notion.collector.example tracker=https://tracker.example",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder data("connectors-here");
    data.found("Here");
    if (c.this_computers) {
      add_connector(data, "github", "https://api.github.com");
      add_connector(data, "jira", "https://me.atlassian.net/rest/api/3");
      must(vault::vault_write(data.dir(), "github", "ghp_here"));
      must(vault::vault_write(data.dir(), "linear.write", "lin_write_here"));
      must(vault::vault_write(data.dir(), "notion", "secret_here"));
    }
    const fs::path scratch = testing::fresh_folder("connectors-backup");
    must(restore_backup(data.state(), backup_with_connectors(scratch)));
    data.close_state();

    const fs::path replaced = data.dir() / "backups" / "replaced-20250402-100000";
    if (c.way == Way::resumed_after_the_database_moved) {
      fs::create_directories(replaced);
      write_bytes(data.dir() / kPending / kApplyingMarker, replaced.string() + "\n");
      for (std::string s : {"", "-wal", "-shm"}) {
        must(move_aside(fs::path(data.paths().db_path.string() + s), replaced));
      }
    }
    if (c.way == Way::resumed_staged_by_another_version) {
      fs::create_directories(replaced);
      write_bytes(data.dir() / kPending / kApplyingMarker, replaced.string() + "\n");
      fs::remove(data.dir() / kPending / kRowsRead);
    }
    if (c.way == Way::replaced_village_unreadable) {
      write_bytes(data.paths().db_path, std::string(8192, 'x'));
    }
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(must(apply_pending_restore(data.paths(), at(0))));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("this computer's connectors could not be read") != std::string::npos,
              c.way == Way::replaced_village_unreadable)
        << err;
    const std::string told = "connectors " + std::string(c.left_out) + " were left out";
    EXPECT_EQ(err.find(told) != std::string::npos, *c.left_out != '\0') << err;
    EXPECT_EQ(err.find("were left out: this computer holds") != std::string::npos,
              *c.left_out != '\0')
        << err;

    data.open_state();
    EXPECT_EQ(data.text("SELECT name FROM vorlens"), "There");
    EXPECT_EQ(connectors_of(data), c.want);
    // The tokens are where they were.
    if (c.this_computers) {
      EXPECT_EQ(vault::vault_read(data.dir(), "github"), std::optional<std::string>("ghp_here"));
      EXPECT_TRUE(vault::vault_has(data.dir(), "linear.write"));
      EXPECT_TRUE(vault::vault_has(data.dir(), "notion"));
    }
  }
}

}  // namespace
}  // namespace vorlen::backup
