// Proving a 200 MB update file: our minisign reading and Ed25519 check
// (OpenSSL) against Debian's `minisign -V` on the same file and signatures,
// in the same run, for the pre-hashed (BLAKE2b-512) and the legacy form.
//
// The key pair and the signatures are made at start by `minisign` itself, in
// a temporary folder. Ours proves bytes already in memory, as a download
// hands them over; `minisign -V` reads the file (from the page cache after
// the first round) and starts a process each time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/base/base64.h"
#include "core/platform/process.h"
#include "desktop/semver.h"
#include "desktop/updater.h"
#include "tests/desktop/minisign_fixture.h"

using namespace vorlen;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 200u * 1000 * 1000;

struct Setup {
  fs::path dir;
  fs::path file;
  std::string bytes;
  testing::MinisignKeys keys;
  std::string prehashed_b64, legacy_b64;
  fs::path prehashed_sig, legacy_sig;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    s.dir = fs::temp_directory_path() / ("dunmir-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(s.dir);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(
          fs::temp_directory_path() / ("dunmir-update-bench-" + std::to_string(::getpid())), ec);
    });
    s.file = s.dir / "update.bin";
    std::mt19937_64 rng(11);
    s.bytes.resize(kFileBytes);
    for (std::size_t i = 0; i + 8 <= s.bytes.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(s.bytes.data() + i, &v, 8);
    }
    std::ofstream(s.file, std::ios::binary)
        .write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
    s.keys = testing::make_minisign_keys(s.dir, "bench");
    s.legacy_b64 = testing::minisign_sign(s.keys, s.file, true, "version:0.2.9");
    fs::rename(s.file.string() + ".minisig", s.dir / "legacy.minisig");
    s.prehashed_b64 = testing::minisign_sign(s.keys, s.file, false, "version:0.2.9");
    fs::rename(s.file.string() + ".minisig", s.dir / "prehashed.minisig");
    s.legacy_sig = s.dir / "legacy.minisig";
    s.prehashed_sig = s.dir / "prehashed.minisig";
    return s;
  }();
  return s;
}

void ours(benchmark::State& state, bool legacy) {
  const Setup& s = setup();
  auto announced = *desktop::parse_semver("0.2.9");
  const std::string& sig = legacy ? s.legacy_b64 : s.prehashed_b64;
  for (auto _ : state) {
    Status proven = desktop::prove_update(s.keys.pubkey_b64, sig, s.bytes, announced, false);
    if (!proven) state.SkipWithError(proven.error().render().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

void minisign_v(benchmark::State& state, bool legacy) {
  const Setup& s = setup();
  ChildSpec child;
  child.program = "minisign";
  child.args = {"-V", "-q",
                "-p", s.keys.public_file.string(),
                "-m", s.file.string(),
                "-x", (legacy ? s.legacy_sig : s.prehashed_sig).string()};
  child.env = full_child_environment();
  for (auto _ : state) {
    auto out = run_child(child, ChildLimits{});
    if (!out || out->code != 0) state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

void BM_ProvePrehashed_Ours(benchmark::State& st) { ours(st, false); }
void BM_ProvePrehashed_MinisignV(benchmark::State& st) { minisign_v(st, false); }
void BM_ProveLegacy_Ours(benchmark::State& st) { ours(st, true); }
void BM_ProveLegacy_MinisignV(benchmark::State& st) { minisign_v(st, true); }

}  // namespace

BENCHMARK(BM_ProvePrehashed_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProvePrehashed_MinisignV)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProveLegacy_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProveLegacy_MinisignV)->Unit(benchmark::kMillisecond)->Iterations(5);
