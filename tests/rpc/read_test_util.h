// Shared helpers of the request-reading tests: a table row of a request text
// and what reading it gives, and the check that runs one row.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/rpc/rpc.h"

namespace vorlen::testing {

// `expect` is either a JSON object, which the request must read to (its keys
// compared one by one with the written request, so a row names only the
// fields it is about; null means none), or the exact reading error text.
struct ReadCase {
  const char* request;
  const char* expect;
};

// Each key of `want` must be in `got` with the same value; objects are
// compared the same way, member by member, other values as text (so that 3
// and 3.0 differ).
inline void expect_fields(const Json& got, const Json& want, const std::string& path) {
  for (auto& [key, value] : want.items()) {
    ASSERT_TRUE(got.contains(key)) << "no field " << path << key << " in " << got.dump();
    if (value.is_object() && got[key].is_object()) {
      expect_fields(got[key], value, path + key + ".");
    } else {
      EXPECT_EQ(got[key].dump(), value.dump()) << "field " << path << key;
    }
  }
}

inline void check_read(const ReadCase& c) {
  SCOPED_TRACE(c.request);
  auto got = read_rpc_text(c.request);
  std::string expect = c.expect;
  if (!expect.empty() && expect.front() == '{') {
    ASSERT_TRUE(got.ok()) << got.error().message();
    expect_fields(rpc_json(*got), Json::parse(expect), "");
  } else {
    ASSERT_FALSE(got.ok()) << "read as " << rpc_json(*got).dump();
    EXPECT_EQ(got.error().message(), expect);
  }
}

}  // namespace vorlen::testing
