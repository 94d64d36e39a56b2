// The stop ends every child the program started for its own work: a whole
// run still waiting (a shell command, a reader of a file), a streamed child
// with a descendant of its own (the tunnel, a coding-agent program), and a
// child started after the stop began. Each case runs in a process of its
// own (a death test), because a stop is for good.
#include "core/platform/child_register.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/platform/child_stream.h"
#include "core/platform/process.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using sandbox::testing_support::process_gone;
using sandbox::testing_support::TempFolder;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  ::_exit(1);
}

// A streamed child that starts a sleeping descendant, writes that one's id
// to `pid_file`, and waits.
StreamChildSpec parent_of_a_sleeper(const std::filesystem::path& pid_file) {
  StreamChildSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "sleep 300 & echo $! > '" + pid_file.string() + "'; wait"};
  s.env = full_child_environment();
  return s;
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(file);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

void stop_ends_every_child() {
  TempFolder tmp;
  // A whole run that would wait five minutes, as a shell command would.
  Result<ChildOutput> ran = Error("not run");
  std::thread runner([&] {
    ChildSpec c;
    c.program = "/bin/sh";
    c.args = {"-c", "sleep 300"};
    c.env = full_child_environment();
    ran = run_child(c, ChildLimits{});
  });
  auto streamed = StreamChild::start(parent_of_a_sleeper(tmp.path() / "sleeper"));
  if (!streamed) fail("the streamed child did not start");
  pid_t sleeper = read_pid(tmp.path() / "sleeper");
  if (sleeper == 0) fail("no sleeper");
  for (int i = 0; i < 500 && noted_child_groups() < 2; ++i) std::this_thread::sleep_for(10ms);
  if (noted_child_groups() != 2) fail("the two groups are not noted");

  if (end_child_groups(2s) != 2) fail("the stop did not find both groups");
  if (!process_gone(streamed->pid())) fail("the streamed child runs on");
  if (!process_gone(sleeper)) fail("its descendant runs on");
  runner.join();
  if (!ran) fail("the whole run failed");
  if (ran->code != 128 + SIGTERM) fail("the whole run was not ended by the stop's SIGTERM");

  // Started after the stop: ended at once.
  auto late = StreamChild::start(parent_of_a_sleeper(tmp.path() / "late"));
  if (!late) fail("the late child did not start");
  auto code = late->wait_exit(std::chrono::steady_clock::now() + 5s);
  if (!code || !*code) fail("the late child runs on");
  ::_exit(0);
}

TEST(ChildRegister, AStopEndsEveryChildAndEveryChildStartedAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_ends_every_child(), ::testing::ExitedWithCode(0), "");
}

TEST(ChildRegister, AChildLeavesTheRegisterWhenItsRunEnds) {
  ChildSpec c;
  c.program = "/bin/true";
  c.env = full_child_environment();
  ASSERT_TRUE(run_child(c, ChildLimits{}).ok());
  {
    auto s = StreamChild::start(parent_of_a_sleeper("/dev/null"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(noted_child_groups(), 1u);
  }
  EXPECT_EQ(noted_child_groups(), 0u);
}

}  // namespace
}  // namespace vorlen
