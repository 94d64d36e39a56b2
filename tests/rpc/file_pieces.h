// The pieces in which `attachment_file` and `workspace_file` hand back one
// file: the same table for both, run against a file the caller stored.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base/base64.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen::testing_support {

// 300 bytes, every value among them (a zero too), none repeated nearby, so
// that a piece from the wrong place shows.
inline std::string piece_test_bytes() {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) % 256));
  return bytes;
}

// `run` sends the operation's request with these keys added (",..." or
// empty) and gives back its answer; the file holds piece_test_bytes() and is
// called `name`.
inline void check_file_pieces(const std::function<Result<Json>(const std::string&)>& run,
                              const std::string& name) {
  const std::string file = piece_test_bytes();
  struct Case {
    std::string keys;
    std::size_t from, to;  // the bytes handed back
    std::string error;     // or the refusal
  };
  const std::string bad_length = "length must be from 1 to 4194304 bytes";
  const Case cases[] = {
      {R"(,"offset":0,"length":100)", 0, 100, ""},
      {R"(,"offset":150,"length":100)", 150, 250, ""},
      {R"(,"offset":250,"length":100)", 250, 300, ""},  // shorter at the end
      {R"(,"offset":299,"length":1)", 299, 300, ""},
      {R"(,"offset":300,"length":100)", 300, 300, ""},  // past the end: none
      {R"(,"offset":9223372036854775807,"length":1)", 300, 300, ""},
      {R"(,"offset":0,"length":4194304)", 0, 300, ""},
      {R"(,"offset":120)", 120, 300, ""},  // as much as a piece may carry
      {R"(,"length":5)", 0, 5, ""},
      {R"(,"offset":null,"length":7)", 0, 7, ""},
      {R"(,"offset":-1,"length":10)", 0, 0, "offset must be 0 or more"},
      {R"(,"offset":0,"length":0)", 0, 0, bad_length},
      {R"(,"offset":0,"length":-5)", 0, 0, bad_length},
      {R"(,"offset":0,"length":4194305)", 0, 0, bad_length},
      {R"(,"offset":"0","length":10)", 0, 0, R"(invalid type: string "0", expected i64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto got = run(c.keys);
    if (!c.error.empty()) {
      EXPECT_EQ(got.ok() ? "<ok>" : got.error().render(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().render();
    EXPECT_EQ(got->size(), 3u) << got->dump();
    EXPECT_EQ((*got)["name"], name);
    EXPECT_EQ((*got)["size"], file.size());
    auto data = base64_decode((*got)["data"].get<std::string>());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, file.substr(c.from, c.to - c.from));
  }
  // Without offset and length: the whole file, in the answer as before.
  auto whole = run("");
  ASSERT_TRUE(whole.ok()) << whole.error().render();
  EXPECT_EQ(*whole, (Json{{"data", base64_encode(file)}, {"name", name}}));
}

}  // namespace vorlen::testing_support
