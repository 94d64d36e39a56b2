// The one-time rebuild of the village in place (a folder an earlier version
// left, without the record of its schema), with the real program killed by
// SIGKILL at moments of its start: once the new database is begun, once it
// is partly written, once the village is set aside, once the start is
// done. The start after each ends with one whole village holding every row,
// and the village as it was kept exactly once. The moments are found by
// watching the data folder, never by waiting a set time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/db/sqlite.h"
#include "tests/desktop/program_runner.h"
#include "tests/fakes/half_open.h"
#include "tests/platform/platform_test_util.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::program_in_place_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Program;
using Clock = std::chrono::steady_clock;

// The person's rows: enough that the reading lasts long enough to be seen.
constexpr std::int64_t kRows = 20'000;
constexpr const char* kCountRows = "SELECT count(*) FROM kv WHERE key LIKE 'bulk:%'";
constexpr auto kPatience = std::chrono::minutes(3);
constexpr const char* kRowsFile = ".village-rows.sqlite";

std::vector<fs::path> kept_as_it_was(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "backups", ec)) {
    if (e.path().filename().native().starts_with("village-as-it-was-")) out.push_back(e.path());
  }
  return out;
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::int64_t count_in(const fs::path& db, const char* sql) {
  auto c = db::Connection::open(db.string(), db::OpenOptions{.read_only = true, .create = false});
  if (!c) {
    ADD_FAILURE() << db << ": " << c.error().render();
    return -1;
  }
  auto n = c->query_value<std::int64_t>(sql);
  if (!n) {
    ADD_FAILURE() << db << ": " << n.error().render();
    return -1;
  }
  return *n;
}

void write_settings(const fs::path& home) {
  std::ofstream(home / "settings.toml") << "[phone]\nport = " << fakes::free_port() << "\n";
}

// A data folder the program founded and stopped in, then given the
// person's rows and left without the record of its schema, as the first
// start after an update finds one.
fs::path crafted_folder(const fs::path& base) {
  const fs::path home = base / "crafted";
  fs::create_directories(home);
  write_settings(home);
  {
    Program first(home);
    EXPECT_TRUE(first.first_line(std::chrono::duration_cast<std::chrono::seconds>(kPatience))
                    .starts_with("http://127.0.0.1:"));
    EXPECT_EQ(first.stop(30s), 0);
  }
  {
    auto c = db::Connection::open((home / "vorlen.sqlite").string());
    EXPECT_TRUE(c.ok()) << c.error().render();
    Status added = c->exec(
        "INSERT INTO kv(key, value) WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
        "r WHERE i < " +
        std::to_string(kRows) + ") SELECT 'bulk:' || i, hex(randomblob(2000)) FROM r");
    EXPECT_TRUE(added.ok()) << added.error().render();
  }
  fs::remove(home / "village-schema");
  return home;
}

TEST(ProgramInPlace, AKillAtAnyMomentOfTheRebuildLeavesOneWholeVillage) {
  vorlen::testing::TempFolder tmp;
  const fs::path crafted = crafted_folder(tmp.path());
  ASSERT_EQ(count_in(crafted / "vorlen.sqlite", kCountRows), kRows);
  const std::uintmax_t village = size_of(crafted / "vorlen.sqlite");

  struct Moment {
    std::string what;
    // Whether the start has reached it, from what the data folder holds;
    // none: once the program printed its address.
    std::function<bool(const fs::path&)> reached;
  };
  const std::vector<Moment> moments = {
      {"the new database begun", [](const fs::path& h) { return fs::exists(h / kRowsFile); }},
      {"the new database partly written",
       [&](const fs::path& h) { return size_of(h / kRowsFile) > village / 4; }},
      {"the village set aside", [](const fs::path& h) { return !kept_as_it_was(h).empty(); }},
      {"the start done", {}},
  };
  int seen = 0;
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const Moment& m = moments[i];
    SCOPED_TRACE(m.what);
    const fs::path home = tmp.path() / ("run-" + std::to_string(i));
    fs::copy(crafted, home, fs::copy_options::recursive);
    write_settings(home);
    {
      Program program(home);
      for (auto until = Clock::now() + kPatience; Clock::now() < until;) {
        const bool printed = program.printed_line();
        if (m.reached ? m.reached(home) : printed) {
          ++seen;
          break;
        }
        // Past the moment: killed all the same, a later one.
        if (printed) break;
        std::this_thread::sleep_for(1ms);
      }
      ::kill(program.pid, SIGKILL);
      ::waitpid(program.pid, nullptr, 0);
      program.pid = -1;
    }

    write_settings(home);
    {
      Program again(home);
      EXPECT_TRUE(again.first_line(std::chrono::duration_cast<std::chrono::seconds>(kPatience))
                      .starts_with("http://127.0.0.1:"));
      EXPECT_EQ(again.stop(60s), 0);
    }
    for (const auto& e : fs::directory_iterator(home)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".village-rows")) << name;
    }
    EXPECT_TRUE(fs::exists(home / "village-schema"));
    EXPECT_EQ(count_in(home / "vorlen.sqlite", kCountRows), kRows);
    EXPECT_EQ(count_in(home / "vorlen.sqlite", "SELECT count(*) FROM vorlens"), 1);
    const std::vector<fs::path> kept = kept_as_it_was(home);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(count_in(kept[0] / "vorlen.sqlite", kCountRows), kRows);
    fs::remove_all(home);
  }
  // The first moments last for the reading of the whole village: a start
  // that passed all of them unseen watched nothing.
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace vorlen::program_in_place_test
