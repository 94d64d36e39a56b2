// An empty folder of its own for each call, under VORLEN_TEST_TMP or the
// test framework's temporary folder, removed when the test process ends so
// that runs of the suite leave nothing behind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorlen::test_support {

namespace detail {

struct MadeFolders {
  std::mutex m;
  std::vector<std::filesystem::path> paths;
  ~MadeFolders() {
    std::lock_guard<std::mutex> lock(m);
    for (const auto& p : paths) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  }
};

inline MadeFolders& made_folders() {
  static MadeFolders made;
  return made;
}

}  // namespace detail

// `prefix` names the suite (its folders are told apart in a listing), `name`
// the case; the process id and a counter keep parallel runs apart.
inline std::filesystem::path temp_folder(std::string_view prefix, std::string_view name = {}) {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("VORLEN_TEST_TMP");
  std::string leaf = std::string(prefix) + "-" + std::to_string(::getpid()) + "-";
  if (!name.empty()) leaf += std::string(name) + "-";
  leaf += std::to_string(counter++);
  std::filesystem::path p = std::filesystem::path(base ? base : ::testing::TempDir()) / leaf;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  auto& made = detail::made_folders();
  std::lock_guard<std::mutex> lock(made.m);
  made.paths.push_back(p);
  return p;
}

}  // namespace vorlen::test_support
