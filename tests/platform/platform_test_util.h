// Small fixtures for the platform tests: a fresh folder per test and
// environment variables set for one scope.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/platform/files.h"
#include "tests/base/scoped_env.h"

namespace vorlen::testing {

using test_support::ScopedEnv;

// A new empty folder (canonical, under the build's test folder when CTest
// names one), removed with everything in it at the end of the scope.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("VORLEN_TEST_TMP");
    std::filesystem::path root(base ? base : ::testing::TempDir());
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "vorlen-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  return read_file(p).value_or("<unreadable>");
}

}  // namespace vorlen::testing
