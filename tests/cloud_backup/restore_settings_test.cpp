// A cloud backup's settings, restored on another computer: its preferences
// come with it, while that computer's addresses, sandbox, budget, phone,
// keys and [cloud] stay as they were.
#include <gtest/gtest.h>

#include "core/backup/backup.h"
#include "core/cloud_backup/cloud_backup.h"
#include "tests/backup/restored_settings.h"
#include "tests/cloud_backup/cloud_fixture.h"

namespace vorlen::cloud_backup {
namespace {

using testing::CloudSetup;
using testing::must;
using testing::read_bytes;
using testing::write_bytes;

TEST(CloudBackupRestore, TakesOnlyThePreferences) {
  CloudSetup setup;
  const std::string url = "url = \"" + setup.cloud.url() + "\"\n";
  const std::string theirs = backup::testing::their_settings(url);
  write_bytes(setup.data.paths().settings_path, theirs);
  std::string code = must(cloud_backup_enable(setup.state()))["code"];
  must(cloud_backup_sync(setup.state()));

  CloudSetup other;
  const std::string ours = backup::testing::our_settings(
      url + "mac_id = \"our-mac\"\nsecret = \"our-secret\"\ntunnel_token = \"our-tunnel\"\n");
  write_bytes(other.data.paths().settings_path, ours);
  must(cloud_backup_restore(other.state(), code));
  other.data.close_state();
  EXPECT_TRUE(must(backup::apply_pending_restore(other.data.paths())));

  const std::string after = read_bytes(other.data.paths().settings_path);
  // The upload leaves out the keys and [cloud]; the rest is the stranger's.
  backup::testing::expect_restored(after, ours, theirs, false);
  EXPECT_FALSE(must(parse_settings_toml(after)).usage_count);
  EXPECT_EQ(after.rfind("# ours\n", 0), 0u) << after;
  EXPECT_NE(after.find("# end of ours\n"), std::string::npos) << after;
}

}  // namespace
}  // namespace vorlen::cloud_backup
