// The check the tables of the coding-agent output readers share: a case's
// `expected` is "!" and the failure's text, or else the answer's text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/base/error.h"
#include "core/claude_code/cli_output.h"

namespace vorlen::cli_testing {

inline void expect_reply(const Result<claude_code::CliReply>& r, const std::string& expected,
                         const std::string& what) {
  if (expected.starts_with("!")) {
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().render(), expected.substr(1)) << what;
  } else {
    ASSERT_TRUE(r.ok()) << what << ": " << r.error().render();
    EXPECT_EQ(r->text, expected) << what;
  }
}

}  // namespace vorlen::cli_testing
