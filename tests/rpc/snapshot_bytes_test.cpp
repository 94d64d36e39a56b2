// The snapshot of a grown village (the benchmark's village, made small)
// written byte for byte as recorded in tests/rpc/data: the first build, which
// does the housekeeping, and the one after it. Market prices follow the
// calendar day and the data folder differs from run to run; both are set
// aside before comparing.
//
// After a deliberate change of the snapshot, record it again with
// VORLEN_RECORD_SNAPSHOT=1 and review the difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/rpc/snapshot.h"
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

}  // namespace
}  // namespace vorlen::rpc
