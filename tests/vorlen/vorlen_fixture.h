// Helpers for the tests of the settlement's opening: environment variables
// set for one test and put back after it, and a core state over an
// in-memory database with a settings file in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/open.h"
#include "core/http/http.h"
#include "core/platform/data_dir.h"
#include "core/state/state.h"
#include "tests/db/db_fixture.h"

namespace vorlen::fixture {

using db::testing::must;

// Sets (or, with none, unsets) variables and restores their old values.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables that would change what a first start chooses, cleared.
inline void clear_starter_environment(EnvGuard& env) {
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "VORLEN_STARTER_MODEL",
                           "VORLEN_STARTERS", "GEMINI_API_KEY"}) {
    env.set(name, std::nullopt);
  }
}

// A core state over a fresh in-memory database; `settings.toml` in a
// private folder holds `settings_text` when given (else the template is
// written on first read).
struct TestState {
  std::filesystem::path root;
  std::shared_ptr<CoreState> state;

  explicit TestState(const std::string& settings_text = "")
      : root(db::testing::temp_folder("state")) {
    if (!settings_text.empty()) db::testing::write_file(root / "settings.toml", settings_text);
    CoreStateInit init;
    init.paths = Paths::under(root);
    init.http_client = std::make_shared<HttpClient>();
    state = CoreState::create(must(db::open_memory_database()), std::move(init));
  }
};

}  // namespace vorlen::fixture
