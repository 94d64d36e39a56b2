// The pieces in which `attachment_file` and `workspace_file` hand back one
// file: the same table for both, run against a file the caller stored.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/base/base64.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/rpc/workspace_files.h"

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
    EXPECT_EQ(got->size(), 4u) << got->dump();
    EXPECT_TRUE((*got)["version"].is_string()) << got->dump();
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

// A file read in pieces while it is replaced or rewritten between two of
// them: a piece that names the version of the first is refused once the file
// is another, and the read started again gives the new version whole. `run`
// is as above; the file is at `path` and the test writes it.
inline void check_pieces_across_versions(const std::function<Result<Json>(const std::string&)>& run,
                                         const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  constexpr std::size_t kSize = 98304, kPiece = 32768;
  const std::string old_bytes(kSize, 'A');
  auto write = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  // A write in place a moment later, as the file system's clock tells it: a
  // test runs faster than that clock's tick.
  auto later = [](const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
  };
  auto rename_over = [&](const fs::path& p, const std::string& bytes) {
    fs::path next = p;
    next += ".new";
    write(next, bytes);
    fs::rename(next, p);
  };
  auto in_place = [](const fs::path& p, std::size_t at, const std::string& bytes) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f << bytes;
  };
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    std::string now;  // the file after the change
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&) {}, old_bytes},
      {"renamed over, same size",
       [&](const fs::path& p) { rename_over(p, std::string(kSize, 'B')); },
       std::string(kSize, 'B')},
      {"renamed over, other size",
       [&](const fs::path& p) { rename_over(p, std::string(kSize + 5000, 'C')); },
       std::string(kSize + 5000, 'C')},
      {"written in place, same size",
       [&](const fs::path& p) {
         in_place(p, kPiece, std::string(kPiece, 'D'));
         later(p);
       },
       std::string(kPiece, 'A') + std::string(kPiece, 'D') + std::string(kPiece, 'A')},
      {"written in place, other size",
       [&](const fs::path& p) { write(p, std::string(kSize / 2, 'E')); },
       std::string(kSize / 2, 'E')},
  };
  auto piece = [&](std::size_t offset, const std::string& version) {
    std::string keys =
        R"(,"offset":)" + std::to_string(offset) + R"(,"length":)" + std::to_string(kPiece);
    if (!version.empty()) keys += R"(,"version":)" + Json(version).dump();
    return run(keys);
  };
  auto bytes_of = [](const Json& answer) {
    return base64_decode(answer["data"].get<std::string>()).value_or("<not base64>");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(path, old_bytes);
    auto first = piece(0, "");
    ASSERT_TRUE(first.ok()) << first.error().render();
    const std::string version = (*first)["version"].get<std::string>();
    EXPECT_EQ(bytes_of(*first), old_bytes.substr(0, kPiece));
    c.change(path);

    auto second = piece(kPiece, version);
    if (c.now == old_bytes) {
      ASSERT_TRUE(second.ok()) << second.error().render();
      EXPECT_EQ((*second)["version"], version);
      EXPECT_EQ(bytes_of(*second), old_bytes.substr(kPiece, kPiece));
    } else {
      EXPECT_EQ(second.ok() ? "<ok>" : second.error().render(), rpc::kFileChanged);
      // Asked without a version, a piece is answered as before, naming its
      // own.
      auto unnamed = piece(kPiece, "");
      ASSERT_TRUE(unnamed.ok()) << unnamed.error().render();
      EXPECT_NE((*unnamed)["version"], version);
    }

    // Started again: every piece of one version, the file as it is now.
    std::string joined;
    std::string now_version;
    for (std::size_t at = 0;; at += kPiece) {
      auto got = piece(at, now_version);
      ASSERT_TRUE(got.ok()) << got.error().render();
      if (now_version.empty()) now_version = (*got)["version"].get<std::string>();
      joined += bytes_of(*got);
      if (joined.size() >= (*got)["size"].get<std::size_t>()) break;
    }
    EXPECT_EQ(joined, c.now);
  }
  // A version that is not the file's is refused too, and one given alone
  // asks for the first piece.
  write(path, old_bytes);
  auto made_up = run(R"(,"offset":0,"length":10,"version":"1-2-3")");
  EXPECT_EQ(made_up.ok() ? "<ok>" : made_up.error().render(), rpc::kFileChanged);
  auto first = run("");
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->contains("version"));  // the whole file, as before
  auto alone = run(R"(,"version":"1-2-3")");
  EXPECT_EQ(alone.ok() ? "<ok>" : alone.error().render(), rpc::kFileChanged);
}

}  // namespace vorlen::testing_support
