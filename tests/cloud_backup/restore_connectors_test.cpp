// A cloud backup restored from its recovery code brings the connectors its
// computer had; the tokens never travel. On a computer with connectors of
// its own, those keep their addresses; on a new one, the backup's come
// along.
#include <gtest/gtest.h>

#include "core/backup/backup.h"
#include "core/cloud_backup/cloud_backup.h"
#include "core/vault/vault.h"
#include "tests/cloud_backup/cloud_fixture.h"

namespace vorlen::cloud_backup {
namespace {

using testing::CloudSetup;
using testing::must;
using testing::write_bytes;

void add_connector(CloudSetup& setup, const std::string& name, const std::string& url) {
  setup.data.exec("INSERT INTO connectors (name, base_url, created_at) VALUES (?, ?, ?)",
                  {name, url, "2025-01-01T00:00:00+00:00"});
}

TEST(CloudBackupRestore, ConnectorsFitTheComputerRestoredOn) {
  CloudSetup setup;
  add_connector(setup, "github", "https://git.elsewhere.example/api/v3");
  add_connector(setup, "tracker", "https://tracker.example");
  const std::string code = must(cloud_backup_enable(setup.state()))["code"];
  must(cloud_backup_sync(setup.state()));

  struct Case {
    const char* name;
    bool github_here;
    const char* want;
  };
  const Case cases[] = {
      {"a computer with its own github", true,
       "github=https://api.github.com tracker=https://tracker.example"},
      {"a new computer", false,
       "github=https://git.elsewhere.example/api/v3 tracker=https://tracker.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudSetup other;
    // The backup is fetched from the first computer's cloud.
    write_bytes(other.data.paths().settings_path, testing::cloud_settings(setup.cloud.url()));
    other.data.open_state();
    if (c.github_here) {
      add_connector(other, "github", "https://api.github.com");
      must(vault::vault_write(other.data.dir(), "github", "ghp_here"));
    }
    must(cloud_backup_restore(other.state(), code));
    other.data.close_state();
    EXPECT_TRUE(must(backup::apply_pending_restore(other.data.paths())));
    other.data.open_state();
    EXPECT_EQ(other.data.text("SELECT group_concat(name || '=' || base_url, ' ') FROM "
                              "(SELECT name, base_url FROM connectors ORDER BY name)"),
              c.want);
  }
}

}  // namespace
}  // namespace vorlen::cloud_backup
