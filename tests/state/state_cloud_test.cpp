// The cloud credentials come from the current settings file, and only while
// a secret is set.
#include <gtest/gtest.h>

#include <fstream>

#include "core/state/state.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

void write_settings(const fs::path& p, const std::string& cloud, fs::file_time_type when) {
  std::ofstream(p, std::ios::binary) << "[cloud]\n" << cloud;
  fs::last_write_time(p, when);
}

TEST(CoreState, CloudCredentialsNeedASecret) {
  testing::TempFolder tmp;
  Paths paths = Paths::under(tmp.path());
  auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  write_settings(paths.settings_path, "url = \"https://cloud.example\"\nsecret = \"\"\n", t0);
  auto db = db::Connection::open_memory();
  ASSERT_TRUE(db.ok());
  auto state = CoreState::create(std::move(db).value(), CoreStateInit{.paths = paths});

  EXPECT_EQ(state->cloud_credentials(), std::nullopt) << "an address without a secret";

  // A hand edit is picked up through the file's new time.
  write_settings(paths.settings_path, "url = \"https://cloud.example\"\nsecret = \"s3cr3t\"\n",
                 t0 + std::chrono::minutes(1));
  auto creds = state->cloud_credentials();
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->first, "https://cloud.example");
  EXPECT_EQ(creds->second, "s3cr3t");
}

}  // namespace
}  // namespace vorlen
