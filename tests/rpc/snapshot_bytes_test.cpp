// The snapshot of a grown village (the benchmark's village, made small)
// written byte for byte as recorded in tests/rpc/data: the first build, which
// does the housekeeping, and the one after it. Market prices follow the
// calendar day, and the data folder and the village's identity differ from
// run to run; they are set aside before comparing.
//
// After a deliberate change of the snapshot, record it again with
// VORLEN_RECORD_SNAPSHOT=1 and review the difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/rpc/snapshot.h"
#include "core/work/grants.h"
#include "tests/rpc/core_fixture.h"
#include "tests/rpc/grown_village.h"

namespace vorlen::rpc {
namespace {

using testing_support::CoreFixture;

// Every string holding the data folder gets it replaced by "<folder>".
void set_folder_aside(Json& j, const std::string& folder) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    for (std::size_t at = s.find(folder); at != std::string::npos; at = s.find(folder, at)) {
      s.replace(at, folder.size(), "<folder>");
    }
    j = s;
  } else if (j.is_structured()) {
    for (auto& item : j) set_folder_aside(item, folder);
  }
}

std::string written(CoreFixture& f) {
  auto s = build_snapshot(*f.state());
  if (!s.ok()) return "build failed: " + s.error().render();
  Json j = snapshot_json(*s);
  EXPECT_EQ(j["prices"].size(), 15u);
  j["prices"] = "set aside";
  EXPECT_EQ(j["village_identity"].get<std::string>().size(), 32u);
  j["village_identity"] = "set aside";
  set_folder_aside(j, f.dir().string());
  return j.dump(1);
}

TEST(SnapshotBytes, AGrownVillageIsWrittenAsRecorded) {
  CoreFixture f;
  testing_village::grow_village(*f.state()->lock_db(), {19, 200});
  std::string first = written(f);
  std::string second = written(f);
  std::string both = "[\n" + first + ",\n" + second + "\n]\n";

  const std::string path = std::string(VORLEN_RPC_TEST_DATA) + "/grown_village_snapshot.json";
  if (std::getenv("VORLEN_RECORD_SNAPSHOT")) {
    std::ofstream(path, std::ios::binary) << both;
    GTEST_SKIP() << "recorded " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no recording at " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(both, want.str());
}

// The text the bridge sends is written key by key and the paused work row by
// row; it must be the value's own text, byte for byte.
TEST(SnapshotBytes, TheTextIsTheValuesText) {
  CoreFixture f;
  testing_village::grow_village(*f.state()->lock_db(), {19, 200});
  {
    auto db = f.state()->lock_db();
    for (int i = 0; i < 40; ++i) {
      auto id = work::insert_paused_work(
          *db, 1, i % 3 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(i),
          i % 2 == 0 ? "human" : "agent:2:typewriter",
          "note " + std::to_string(i) + ": \"oil\" the wheel \u00e9\n\u5831", {1, 2}, i % 4 == 0,
          "0123456789abcdef");
      ASSERT_TRUE(id.ok()) << id.error().render();
    }
  }
  auto s = build_snapshot(*f.state());
  ASSERT_TRUE(s.ok()) << s.error().render();
  ASSERT_EQ(s->paused_work.size(), 40u);
  EXPECT_EQ(snapshot_text(*s), json_text(snapshot_json(*s)));
  // An empty list too.
  s->paused_work.clear();
  EXPECT_EQ(snapshot_text(*s), json_text(snapshot_json(*s)));
}

}  // namespace
}  // namespace vorlen::rpc
