// The start's reading of a large village in place as rows (once after an
// update), and the check of a normal start beside it (the schema's digest
// alone).
//
// The village is built once (deterministic text from a fixed seed) in
// $VORLEN_BENCH_DIR/in-place (default /tmp/dunmir-bench/in-place) and
// reused: a settlement, its Mayor and 300 MB of messages in one chat, their
// search indexes filled as the program fills them. Each run reads a copy of
// it, the copying left out of the time. Its figure is what the reading's
// time allowance for each gigabyte is measured against (README).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_must.h"
#include "core/backup/village_in_place.h"
#include "core/db/open.h"
#include "core/db/vorlens.h"

using namespace vorlen;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMessageBytes = 300LL * 1024 * 1024;
constexpr int kRowBytes = 4096;

using bench::die;
using bench::must;

std::string text(std::mt19937& rng, const std::vector<std::string>& words) {
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  while (out.size() < static_cast<std::size_t>(kRowBytes)) out += words[pick(rng)] + " ";
  out.resize(kRowBytes);
  return out;
}

fs::path bench_root() {
  const char* base = std::getenv("VORLEN_BENCH_DIR");
  return fs::path(base ? base : "/tmp/dunmir-bench") / "in-place";
}

fs::path build_village() {
  const fs::path village = bench_root() / "village.sqlite";
  if (fs::exists(bench_root() / "built")) return village;
  fs::remove_all(bench_root());
  fs::create_directories(bench_root());
  std::mt19937 rng(20251217);
  std::vector<std::string> words;
  const char* syl[] = {"ka", "lo", "mi", "ren", "tas", "vo", "qui", "del", "bra", "sun"};
  for (int i = 0; i < 1000; ++i) {
    words.push_back(std::string(syl[i % 10]) + syl[(i / 10) % 10] + syl[(i / 100) % 10]);
  }
  db::Connection c = must("open", db::open_database(village));
  std::int64_t v = must("found", db::insert_vorlen(c, "Bench", 0, 0));
  std::int64_t mayor =
      must("mayor", db::insert_agent(c, v, "mayor", "Mayor", "lead", "rehearsal", {}, true));
  must("session", c.execute("INSERT INTO sessions(agent_id, started_at) VALUES(?, 't')", {mayor}));
  std::int64_t session = c.last_insert_rowid();
  must("begin", c.exec("BEGIN"));
  for (std::int64_t n = 0; n < kMessageBytes / kRowBytes; ++n) {
    must("row", c.execute("INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, "
                          "created_at) VALUES(?, ?, 'user', 'text', ?, '[]', 't')",
                          {session, mayor, text(rng, words)}));
  }
  must("commit", c.exec("COMMIT"));
  must("checkpoint", db::checkpoint_database(c));
  std::FILE* f = std::fopen((bench_root() / "built").c_str(), "w");
  if (f) std::fclose(f);
  return village;
}

Paths fresh_copy(const fs::path& village) {
  const fs::path root = bench_root() / "run";
  fs::remove_all(root);
  fs::create_directories(root);
  Paths paths = Paths::under(root);
  fs::copy_file(village, paths.db_path);
  return paths;
}

// The first start after an update: no record, the village read as rows.
void BM_ReadTheVillageInPlaceAsRows(benchmark::State& state) {
  const fs::path village = build_village();
  state.counters["village_MB"] = double(fs::file_size(village)) / (1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    Paths paths = fresh_copy(village);
    state.ResumeTiming();
    backup::InPlace done = must("read", backup::make_village_in_place_own(paths));
    if (!done.told) die("the village was not read");
  }
}
BENCHMARK(BM_ReadTheVillageInPlaceAsRows)->Unit(benchmark::kSecond)->Iterations(1);

// A normal start: the record matches, only the schema is read.
void BM_CheckAVillageThisProgramLeft(benchmark::State& state) {
  const fs::path village = build_village();
  Paths paths = fresh_copy(village);
  {
    db::Connection c = must("open", db::open_database(paths.db_path));
    must("record", backup::note_village_schema(c, paths));
  }
  for (auto _ : state) {
    backup::InPlace done = must("check", backup::make_village_in_place_own(paths));
    if (done.told) die("the village was read again");
  }
}
BENCHMARK(BM_CheckAVillageThisProgramLeft)->Unit(benchmark::kMillisecond);

}  // namespace
