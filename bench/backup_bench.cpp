// A backup export of a large settlement beside `zip -6 -r` of the same data
// folder, with the peak memory of each.
//
// The data folder is built once (deterministic text from a fixed seed) in
// $VORLEN_BENCH_DIR/backup (default /tmp/dunmir-bench/backup) and reused:
// a 200 MB database (a settlement and 200 MB of text rows) and 20,000 files
// of 0.5 to 8 KB in 100 agents' workspaces, two levels of folders deep.
// Each run happens in a child process of its own (the export opens the
// database itself, as the program would have it open), so that its peak
// resident memory is its own, read from the child's resource usage.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_must.h"
#include "core/backup/backup.h"
#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

using namespace vorlen;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 20'000;
constexpr int kAgents = 100;
constexpr std::int64_t kDatabaseBytes = 200LL * 1024 * 1024;
constexpr int kRowBytes = 4096;

using bench::die;
using bench::must;

class TextMaker {
 public:
  TextMaker() : rng_(20250413) {
    const char* syl[] = {"ka", "lo",  "mi",  "ren", "tas", "vo",  "qui", "del", "bra", "sun",
                         "ti", "mor", "gal", "pe",  "nu",  "sha", "dor", "fle", "ix",  "wen"};
    for (int i = 0; i < 4000; ++i) {
      words_.push_back(std::string(syl[i % 20]) + syl[(i / 20) % 20] + syl[(i / 400) % 20]);
    }
  }
  std::string text(std::size_t bytes) {
    std::string out;
    std::uniform_int_distribution<int> pick(0, int(words_.size()) - 1);
    while (out.size() < bytes) {
      out += words_[pick(rng_)];
      out += (out.size() % 71 < 6) ? '\n' : ' ';
    }
    out.resize(bytes);
    return out;
  }
  std::size_t size_between(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

fs::path bench_root() {
  const char* base = std::getenv("VORLEN_BENCH_DIR");
  return fs::path(base ? base : "/tmp/dunmir-bench") / "backup";
}

Paths build_data_folder() {
  fs::path root = bench_root() / "data";
  Paths paths = Paths::under(root);
  if (fs::exists(bench_root() / "built")) return paths;
  fs::remove_all(bench_root());
  fs::create_directories(paths.saves);
  std::ofstream(paths.settings_path) << settings_template();
  TextMaker maker;
  {
    db::Connection c = must("open", db::open_database(paths.db_path));
    std::int64_t v = must("found", db::insert_vorlen(c, "Bench", 0, 0));
    must("mayor", db::insert_agent(c, v, "mayor", "Mayor", "lead", "rehearsal", {}, true));
    must("table", c.exec("CREATE TABLE bench_filler (id INTEGER PRIMARY KEY, body TEXT)"));
    must("begin", c.exec("BEGIN"));
    for (std::int64_t n = 0; n < kDatabaseBytes / kRowBytes; ++n) {
      must("row", c.execute("INSERT INTO bench_filler (body) VALUES (?)", {maker.text(kRowBytes)}));
    }
    must("commit", c.exec("COMMIT"));
  }
  for (int i = 0; i < kFiles; ++i) {
    fs::path dir = paths.workspaces / ("agent-" + std::to_string(i % kAgents)) /
                   ("part-" + std::to_string((i / kAgents) % 10));
    fs::create_directories(dir);
    std::ofstream(dir / ("note-" + std::to_string(i) + ".md"))
        << maker.text(maker.size_between(512, 8192));
  }
  std::ofstream(bench_root() / "built") << "ok\n";
  return paths;
}

struct ChildRun {
  double seconds = 0;
  long peak_kb = 0;
};

// Runs `body` in a child process; its wall time and peak resident memory.
template <class F>
ChildRun in_child(F body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kb = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the child failed");
  return r;
}

void report(benchmark::State& state, const ChildRun& r, const fs::path& archive) {
  state.SetIterationTime(r.seconds);
  state.counters["peak_MB"] = double(r.peak_kb) / 1024.0;
  state.counters["archive_MB"] = double(fs::file_size(archive)) / (1024.0 * 1024.0);
}

void BM_ExportBackup(benchmark::State& state) {
  Paths paths = build_data_folder();
  fs::path target = bench_root() / "export.dunmir";
  for (auto _ : state) {
    ChildRun r = in_child([&] {
      auto c = db::open_database(paths.db_path);
      if (!c) return 2;
      CoreStateInit init;
      init.paths = paths;
      init.settings = std::make_shared<const Settings>(default_settings());
      auto core = CoreState::create(std::move(c).value(), std::move(init));
      auto info = backup::export_backup(*core, target);
      if (!info) std::fprintf(stderr, "%s\n", info.error().render().c_str());
      return info ? 0 : 3;
    });
    report(state, r, target);
  }
}
BENCHMARK(BM_ExportBackup)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

void BM_ZipDashSixR(benchmark::State& state) {
  Paths paths = build_data_folder();
  fs::path target = bench_root() / "zip.zip";
  for (auto _ : state) {
    fs::remove(target);
    ChildRun r = in_child([&] {
      if (::chdir(paths.root.c_str()) != 0) return 2;
      ::execlp("zip", "zip", "-6", "-r", "-q", target.c_str(), ".", static_cast<char*>(nullptr));
      return 127;
    });
    report(state, r, target);
  }
}
BENCHMARK(BM_ZipDashSixR)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

}  // namespace
