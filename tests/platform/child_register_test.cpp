// The stop ends every child the program started for its own work: a whole
// run still waiting (a shell command, a reader of a file), a streamed child
// with a descendant of its own (the tunnel, a coding-agent program), and a
// child started after the stop began. Each case runs in a process of its
// own (a death test), because a stop is for good.
#include "core/platform/child_register.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/child_stream.h"
#include "core/platform/process.h"
#include "tests/base/proc_stat.h"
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
  // Up to a minute: a shell on two cores shared with a second suite is slow
  // to start.
  for (int i = 0; i < 6000; ++i) {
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
  for (int i = 0; i < 6000 && noted_child_groups() < 2; ++i) std::this_thread::sleep_for(10ms);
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

// One child of this process as /proc shows it.
struct OwnChild {
  pid_t pid = 0;
  char state = 0;
  pid_t group = 0;
};

std::vector<OwnChild> own_children() {
  std::vector<OwnChild> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
    // A process that ends meanwhile is left out.
    auto stat = test_support::read_proc_stat(pid);
    if (!stat || stat->ppid != ::getpid()) continue;
    out.push_back(OwnChild{pid, stat->state, stat->group});
  }
  return out;
}

bool is_own_child(pid_t pid) {
  for (const OwnChild& c : own_children()) {
    if (c.pid == pid) return true;
  }
  return false;
}

// Helpers that leave their group with `setsid`: one whose parent still
// runs at the stop, one whose parent ended before it and left it to us, and
// one that ends by itself after its parent and must not stay a zombie.
void stop_ends_detached_helpers() {
  become_child_reaper();
  TempFolder tmp;
  StreamChildSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "setsid sleep 300 & echo $! > '" + (tmp.path() / "kept").string() + "'; wait"};
  s.env = full_child_environment();
  auto streamed = StreamChild::start(s);
  if (!streamed) fail("the streamed child did not start");
  pid_t kept = read_pid(tmp.path() / "kept");

  ChildSpec c;
  c.program = "/bin/sh";
  c.args = {"-c", "setsid sleep 300 >/dev/null 2>&1 & echo $!"};
  c.env = full_child_environment();
  auto ran = run_child(c, ChildLimits{});
  if (!ran || ran->code != 0) fail("the run that leaves a helper failed");
  pid_t left = static_cast<pid_t>(std::atol(ran->out.c_str()));
  if (left <= 0 || kept == 0) fail("no helpers");
  if (!is_own_child(left)) fail("the helper whose parent ended was not adopted");

  // Ends a moment after its parent, as our child, and is reaped: gone from
  // our children within 30 s, however busy the machine (on a crowded one
  // it may still be sleeping half a second later, and only then end).
  c.args = {"-c", "setsid sh -c 'sleep 0.3' >/dev/null 2>&1 & echo $!"};
  auto short_run = run_child(c, ChildLimits{});
  if (!short_run || short_run->code != 0) fail("the run that leaves a short helper failed");
  pid_t short_lived = static_cast<pid_t>(std::atol(short_run->out.c_str()));
  if (short_lived <= 0) fail("no short helper");
  for (int i = 0; i < 1500 && is_own_child(short_lived); ++i) std::this_thread::sleep_for(20ms);
  if (is_own_child(short_lived)) fail("an adopted helper that ended stays a zombie");

  end_child_groups(2s);
  if (!process_gone(streamed->pid())) fail("the streamed child runs on");
  if (!process_gone(kept)) fail("the detached helper of a running child runs on");
  if (!process_gone(left)) fail("the detached helper of an ended run runs on");
  if (is_own_child(left) || is_own_child(kept)) fail("an ended helper was not reaped");
  ::_exit(0);
}

TEST(ChildRegister, AStopEndsHelpersThatLeftTheirGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_ends_detached_helpers(), ::testing::ExitedWithCode(0), "");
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
