// Stand-ins for the coding-agent programs in the tests: the `fake_cli`
// program (tests/fakes/fake_cli.cpp) installed under a program's name in a
// test's own folder, with the plan it follows and the record of its starts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/base/file_bytes.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen::cli_testing {

using vorlen::testing::ScopedEnv;
using vorlen::testing::TempFolder;
namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

// One stand-in program at `path` (a link to fake_cli).
struct StandIn {
  fs::path path;

  StandIn() = default;
  StandIn(fs::path at, const Json& plan) : path(std::move(at)) {
    fs::create_directories(path.parent_path());
    std::error_code ec;
    fs::remove(path, ec);
    fs::create_symlink(VORLEN_FAKE_CLI, path);
    set_plan(plan);
  }
  void set_plan(const Json& plan) const {
    write_bytes(path.string() + ".plan.json", json_text(plan));
  }

  // Every record it wrote, in order.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::istringstream lines(read_bytes(path.string() + ".calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (auto v = try_parse_json(line)) out.push_back(*v);
    }
    return out;
  }
  // The records of its starts (those with "argv").
  std::vector<Json> starts() const {
    std::vector<Json> out;
    for (Json& r : records()) {
      if (r.contains("argv")) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<Json> mcp_calls() const {
    std::vector<Json> out;
    for (Json& r : records()) {
      if (r.contains("mcp")) out.push_back(std::move(r));
    }
    return out;
  }
};

// The arguments of a start after the program.
inline std::vector<std::string> args_of(const Json& start) {
  std::vector<std::string> a = start["argv"].get<std::vector<std::string>>();
  a.erase(a.begin());
  return a;
}

// The names of a start's environment.
inline std::vector<std::string> env_names(const Json& start) {
  std::vector<std::string> out;
  for (const Json& e : start["env"]) {
    std::string s = e.get<std::string>();
    out.push_back(s.substr(0, s.find('=')));
  }
  return out;
}

inline std::optional<std::string> env_of(const Json& start, const std::string& name) {
  for (const Json& e : start["env"]) {
    std::string s = e.get<std::string>();
    if (s.rfind(name + "=", 0) == 0) return s.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A home folder of the test's own, with PATH naming only its empty "bin"
// folder, so that no program of this machine (npm among them) is found by
// accident.
struct CliHome {
  TempFolder dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv path{"PATH", (dir.path() / "bin").string()};
  ScopedEnv claude{"VORLEN_CLAUDE", std::nullopt};
  ScopedEnv codex{"VORLEN_CODEX", std::nullopt};
  ScopedEnv gemini{"VORLEN_GEMINI", std::nullopt};
  ScopedEnv npm{"VORLEN_NPM", std::nullopt};
  ScopedEnv brew{"VORLEN_BREW", std::nullopt};
  ScopedEnv appdata{"APPDATA", std::nullopt};
  ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  ScopedEnv gemini_key{"GEMINI_API_KEY", std::nullopt};
  ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};

  CliHome() {
    fs::create_directories(dir.path() / "tmp");
    fs::create_directories(dir.path() / "bin");
  }
  const fs::path& root() const { return dir.path(); }
  fs::path tmp() const { return dir.path() / "tmp"; }
};

}  // namespace vorlen::cli_testing
