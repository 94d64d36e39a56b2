// The person's own villages of a data folder: the village in place at a
// start, never one a load brought from elsewhere, and none at all while the
// record can't be read.
#include "core/db/persons_villages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/db/kv.h"
#include "tests/db/db_fixture.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::db::persons_test {
namespace {

using testing::fresh_db;
using testing::must;
using testing::temp_folder;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kMine = "0123456789abcdef0123456789abcdef";
const std::string kStranger = "fedcba9876543210fedcba9876543210";

Connection village(const std::string& identity) {
  Connection c = fresh_db();
  must(kv_set(c, kVillageIdentityKey, identity));
  return c;
}

fs::path record_of(const fs::path& root) {
  return root / "attachments" / std::string(kPersonsVillagesName);
}

// Which villages a data folder takes for the person's, after the steps of
// each case in order.
TEST(PersonsVillages, TheVillagesInPlaceAtAStartAndNoneFromElsewhere) {
  enum Step { kStartWithMine, kStartWithStranger, kLoadStranger, kLoadMine };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    bool mine, stranger;
  };
  const Case cases[] = {
      {"a first start", {kStartWithMine}, true, false},
      {"a save from elsewhere loaded", {kStartWithMine, kLoadStranger}, true, false},
      {"a start with it in place",
       {kStartWithMine, kLoadStranger, kStartWithStranger},
       true,
       false},
      {"the person's own save loaded", {kStartWithMine, kLoadMine, kStartWithMine}, true, false},
      // An earlier version loaded it, or a restored backup of one brought it.
      {"a start that finds another village in place",
       {kStartWithMine, kStartWithStranger},
       true,
       true},
      {"a load before any start", {kLoadStranger, kStartWithMine}, true, false},
  };
  for (const Case& c : cases) {
    fs::path root = temp_folder("persons");
    Connection mine = village(kMine), stranger = village(kStranger);
    for (Step step : c.steps) {
      switch (step) {
        case kStartWithMine: must(record_persons_village(mine, root)); break;
        case kStartWithStranger: must(record_persons_village(stranger, root)); break;
        case kLoadStranger: must(record_village_from_elsewhere(root, kStranger)); break;
        case kLoadMine: must(record_village_from_elsewhere(root, kMine)); break;
      }
    }
    EXPECT_EQ(is_persons_village(root, kMine), c.mine) << c.what;
    EXPECT_EQ(is_persons_village(root, kStranger), c.stranger) << c.what;
  }
}

// Only a whole identity of the form a village draws is ever the person's;
// a village whose identity has another form is never recorded.
TEST(PersonsVillages, OnlyAWholeIdentityOfItsForm) {
  fs::path root = temp_folder("forms");
  Connection mine = village(kMine);
  must(record_persons_village(mine, root));
  const std::vector<std::string> others = {std::string(),  kMine.substr(1),
                                           kMine + "0",    "0123456789ABCDEF0123456789ABCDEF",
                                           "own " + kMine, kMine.substr(0, 31) + "\n"};
  for (const std::string& other : others) {
    EXPECT_FALSE(is_persons_village(root, other)) << other;
  }
  fs::path other_root = temp_folder("forms-other");
  for (const std::string& identity : std::vector<std::string>{"xyz", kMine.substr(0, 31) + "g"}) {
    Connection odd = village(identity);
    must(record_persons_village(odd, other_root));
    EXPECT_FALSE(fs::exists(record_of(other_root))) << identity;
  }
  Connection none = fresh_db();
  must(none.exec("DELETE FROM kv WHERE key='identity'"));
  must(record_persons_village(none, other_root));
  EXPECT_FALSE(fs::exists(record_of(other_root)));
}

// A record that can't be read names no village, is left as it is, and a
// load from elsewhere is refused rather than left unnamed; one half written
// by a stop goes at the next write.
TEST(PersonsVillages, ARecordThatCantBeReadNamesNone) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"too large",
       [](const fs::path& p) {
         write_file(p, "own " + kMine + "\n" + std::string(kMaxPersonsVillagesBytes, '#'));
       }},
  };
  for (const Case& c : cases) {
    fs::path root = temp_folder("unreadable");
    fs::create_directories(root / "attachments");
    c.make(record_of(root));
    Connection mine = village(kMine);
    EXPECT_FALSE(record_persons_village(mine, root).ok()) << c.what;
    EXPECT_FALSE(is_persons_village(root, kMine)) << c.what;
    EXPECT_FALSE(record_village_from_elsewhere(root, kStranger).ok()) << c.what;
  }
  fs::path root = temp_folder("half");
  fs::create_directories(root / "attachments");
  write_file(root / "attachments" / "..villages.tmp-1-1", "own " + kStranger + "\n");
  Connection mine = village(kMine);
  must(record_persons_village(mine, root));
  EXPECT_FALSE(fs::exists(root / "attachments" / "..villages.tmp-1-1"));
  EXPECT_TRUE(is_persons_village(root, kMine));
  EXPECT_FALSE(is_persons_village(root, kStranger));
}

}  // namespace
}  // namespace vorlen::db::persons_test
