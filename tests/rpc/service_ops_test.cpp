// The background-service operations through the dispatcher: status,
// the refused install, and uninstalling at once or, inside the service,
// deferred, with a stand-in systemctl that records its calls.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/base/file_bytes.h"
#include "tests/platform/platform_test_util.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using testing_support::CoreFixture;
using testing_support::run;
using vorlen::testing::ScopedEnv;
using vorlen::testing::TempFolder;

// The operation of that name, which carries no fields.
Result<Json> run_op(CoreFixture& f, const std::string& op) {
  return run(f, R"({"op":")" + op + R"("})");
}

class ServiceOps : public ::testing::Test {
 protected:
  fs::path unit() const { return t.path() / "config" / "systemd" / "user" / "town.vorlen.service"; }
  void put_unit() {
    fs::create_directories(unit().parent_path());
    std::ofstream(unit()) << "[Service]\n";
  }
  std::string calls() const { return read_bytes(t.path() / "calls.log"); }

  TempFolder t;
  ScopedEnv path{"PATH", std::string(VORLEN_FAKE_BIN) + ":" + std::getenv("PATH")};
  ScopedEnv log{"VORLEN_FAKE_SYSTEMCTL_LOG", (t.path() / "calls.log").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (t.path() / "config").string()};
  CoreFixture f;
};

TEST_F(ServiceOps, StatusAndTheRefusedInstall) {
  struct Case {
    std::optional<std::string> service_env;
    const char* state;
    Json want;
  } cases[] = {
      {std::nullopt,
       "inactive",
       {{"inside", false}, {"installed", false}, {"running", false}, {"supported", false}}},
      {"",
       "inactive",
       {{"inside", true}, {"installed", false}, {"running", false}, {"supported", false}}},
      {std::nullopt,
       "active",
       {{"inside", false}, {"installed", false}, {"running", true}, {"supported", false}}},
  };
  for (const Case& c : cases) {
    ScopedEnv service("VORLEN_SERVICE", c.service_env);
    ScopedEnv state("VORLEN_FAKE_SYSTEMCTL_STATE", std::string(c.state));
    auto r = run_op(f, "service_status");
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(*r, c.want);

    auto install = run_op(f, "service_install");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().render(),
              "the background service (a systemd user unit) isn't installed from Dunmir on this "
              "computer");
  }
  EXPECT_EQ(calls(),
            "--user is-active town.vorlen.service\n--user is-active town.vorlen.service\n"
            "--user is-active town.vorlen.service\n");
  EXPECT_FALSE(fs::exists(t.path() / "config"));  // install wrote nothing
}

TEST_F(ServiceOps, UninstallOutsideTheServiceAtOnce) {
  ScopedEnv service("VORLEN_SERVICE", std::nullopt);
  put_unit();
  auto r = run_op(f, "service_uninstall");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, Json({{"stopping_this_process", false}}));
  EXPECT_EQ(calls(), "--user disable --now town.vorlen.service\n");
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(ServiceOps, UninstallInsideTheServiceIsDeferred) {
  ScopedEnv service("VORLEN_SERVICE", "");
  put_unit();
  auto r = run_op(f, "service_uninstall");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, Json({{"stopping_this_process", true}}));
  const std::string want = "--user disable town.vorlen.service\n--user stop town.vorlen.service\n";
  for (int i = 0; i < 200 && calls() != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls(), want);
  EXPECT_FALSE(fs::exists(unit()));
}

}  // namespace
}  // namespace vorlen::rpc
