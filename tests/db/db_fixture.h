// Small helpers shared by the store's tests: a fresh in-memory database with
// the full schema, a private folder under the test temporary folder, and
// unwrapping of results with the error shown on failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/base/error.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "tests/base/temp_folder.h"

namespace vorlen::db::testing {

// The value of a result that must have succeeded; the error text otherwise.
template <class T>
T must(Result<T> r) {
  // Thrown, so that the test stops with the error and the others go on.
  if (!r.ok()) throw std::runtime_error(r.error().render());
  return std::move(r).value();
}

inline void must(Status s) { ASSERT_TRUE(s.ok()) << s.error().render(); }

inline Connection fresh_db() { return must(open_memory_database()); }

// An empty folder of its own for each call.
inline std::filesystem::path temp_folder(const std::string& name) {
  return vorlen::test_support::temp_folder("store1", name);
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

inline std::int64_t count(Connection& c, const std::string& sql) {
  return must(c.query_value<std::int64_t>(sql));
}

}  // namespace vorlen::db::testing
