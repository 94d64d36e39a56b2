// Helpers of the settings tests: a private folder per test, whole-file read
// and write, an environment variable set for one scope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/base/error.h"
#include "tests/base/file_bytes.h"
#include "tests/base/scoped_env.h"
#include "tests/base/temp_folder.h"

namespace vorlen::testing {

using test_support::read_bytes;
using test_support::ScopedEnv;
using test_support::write_bytes;

template <class T>
T must(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().render();
    std::abort();
  }
  return std::move(r).value();
}

inline std::filesystem::path temp_folder(const std::string& name) {
  return vorlen::test_support::temp_folder("settings", name);
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace vorlen::testing
