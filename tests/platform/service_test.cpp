// The background service's systemd user unit, with a stand-in systemctl
// first on PATH (tests/fakes/bin/systemctl) that records its calls.
#include "core/platform/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/base/file_bytes.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using testing::ScopedEnv;
using testing::TempFolder;

// PATH with the stand-in first, its log in `folder`, the config folder set.
struct StandIn {
  explicit StandIn(const fs::path& folder, const fs::path& config)
      : log(folder / "systemctl.log"),
        path("PATH", std::string(VORLEN_FAKE_BIN) + ":" + std::getenv("PATH")),
        log_env("VORLEN_FAKE_SYSTEMCTL_LOG", log.string()),
        config_env("XDG_CONFIG_HOME", config.string()) {}
  std::string calls() const { return read_bytes(log); }

  fs::path log;
  ScopedEnv path, log_env, config_env;
};

void put_unit_file(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "[Service]\nExecStart=/usr/bin/dunmir\n";
}

TEST(Service, RunningAsTheServiceIsTheVariablesPresence) {
  {
    ScopedEnv unset("VORLEN_SERVICE", std::nullopt);
    EXPECT_FALSE(running_as_service());
  }
  for (const char* value : {"", "0", "1"}) {
    ScopedEnv set("VORLEN_SERVICE", std::string(value));
    EXPECT_TRUE(running_as_service()) << "'" << value << "'";
  }
}

TEST(Service, TheUnitFileIsInTheUsersSystemdFolder) {
  TempFolder t;
  {
    ScopedEnv config("XDG_CONFIG_HOME", t.path().string());
    EXPECT_EQ(service_unit_file(), t.path() / "systemd" / "user" / "town.vorlen.service");
  }
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", t.path().string());
  EXPECT_EQ(service_unit_file(), t.path() / ".config" / "systemd" / "user" / "town.vorlen.service");
}

TEST(Service, RunningOnlyWhenSystemctlSaysActive) {
  TempFolder t;
  StandIn systemctl(t.path(), t.path() / "config");
  struct Case {
    const char* state;
    std::optional<std::string> code;
    bool running;
  } cases[] = {
      {"active", std::nullopt, true},  {"inactive", std::nullopt, false},
      {"failed", std::nullopt, false}, {"activating", "0", false},
      {"active", "1", false},
  };
  for (const Case& c : cases) {
    ScopedEnv state("VORLEN_FAKE_SYSTEMCTL_STATE", std::string(c.state));
    ScopedEnv code("VORLEN_FAKE_SYSTEMCTL_CODE", c.code);
    EXPECT_EQ(service_running(), c.running) << c.state << " " << c.code.value_or("");
  }
  std::string want;
  for (int i = 0; i < 5; ++i) want += "--user is-active town.vorlen.service\n";
  EXPECT_EQ(systemctl.calls(), want);

  // No systemctl at all.
  ScopedEnv nothing("PATH", (t.path() / "empty").string());
  EXPECT_FALSE(service_running());
}

TEST(Service, UninstallingAtOnceDisablesStopsAndRemovesTheFile) {
  TempFolder t;
  fs::path config = t.path() / "config";
  StandIn systemctl(t.path(), config);
  fs::path unit = config / "systemd" / "user" / "town.vorlen.service";
  put_unit_file(unit);
  EXPECT_TRUE(bootout_service(false));
  EXPECT_EQ(systemctl.calls(), "--user disable --now town.vorlen.service\n");
  EXPECT_FALSE(fs::exists(unit));

  // Nothing there, and no systemctl: still a success.
  ScopedEnv nothing("PATH", (t.path() / "empty").string());
  EXPECT_TRUE(bootout_service(false));
}

TEST(Service, TheDeferredScriptTakesTheFileAsAnArgument) {
  EXPECT_EQ(deferred_bootout_script(true),
            "sleep 1; systemctl --user disable town.vorlen.service; rm -f -- \"$1\"; "
            "systemctl --user stop town.vorlen.service");
  // Without a home folder there is no file to name, and nothing is deleted.
  EXPECT_EQ(deferred_bootout_script(false),
            "sleep 1; systemctl --user disable town.vorlen.service; "
            "systemctl --user stop town.vorlen.service");
}

TEST(Service, UninstallingDeferredRunsAfterTheCallerAndSurvivesAQuoteInThePath) {
  TempFolder t;
  // A quote in the folder would end a quoted path pasted into the script and
  // run the rest; passed as an argument it is only a name.
  fs::path config = t.path() / "it's'; touch pwned; '";
  StandIn systemctl(t.path(), config);
  fs::path unit = config / "systemd" / "user" / "town.vorlen.service";
  put_unit_file(unit);
  fs::path bystander = t.path() / "keep.service";
  put_unit_file(bystander);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(bootout_service(true));
  // The call returns before the script does anything.
  EXPECT_EQ(systemctl.calls(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

  const std::string want = "--user disable town.vorlen.service\n--user stop town.vorlen.service\n";
  for (int i = 0; i < 200 && systemctl.calls() != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(systemctl.calls(), want);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(bystander));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(t.path() / "pwned"));
}

}  // namespace
}  // namespace vorlen
