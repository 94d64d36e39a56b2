// Child processes: output and exit status, start failures, the time limit
// and cancellation that kill the whole process group, the output bound, and
// the environments children receive.
#include "core/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen {
namespace {

using sandbox::testing_support::no_process_with_arg;
using sandbox::testing_support::process_gone;
using sandbox::testing_support::read_bytes;
using sandbox::testing_support::ScopedEnv;
using sandbox::testing_support::TempFolder;
using sandbox::testing_support::unique_sleep_seconds;

ChildSpec bash(std::string script, std::filesystem::path cwd = {}) {
  ChildSpec child;
  child.program = "bash";
  child.args = {"-c", std::move(script)};
  child.cwd = std::move(cwd);
  child.env = full_child_environment();
  return child;
}

ChildLimits within(std::chrono::milliseconds limit, const CancelToken* cancel = nullptr,
                   bool end_with_program = false) {
  ChildLimits limits;
  limits.time_limit = limit;
  limits.cancel = cancel;
  limits.end_with_program = end_with_program;
  return limits;
}

// A run that ends with the program leads its group with a guard: it answers
// as a plain run does.
constexpr bool kGuarded[] = {false, true};

TEST(Process, OutputsAndExitStatus) {
  struct Case {
    std::string script;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {"printf 'one\\ntwo'", "one\ntwo", "", 0},
      {"echo oops >&2; exit 3", "", "oops\n", 3},
      {"cat; echo after", "after\n", "", 0},  // standard input is empty
      {"kill -TERM $$", "", "", 128 + SIGTERM},
      {"printf '\\xff\\x00'", std::string("\xff\x00", 2), "", 0},  // raw bytes kept
  };
  for (bool guarded : kGuarded) {
    SCOPED_TRACE(guarded ? "guarded" : "plain");
    for (const Case& c : cases) {
      auto out = run_child(bash(c.script), within(std::chrono::seconds(20), nullptr, guarded));
      ASSERT_TRUE(out.ok()) << c.script << ": " << out.error().render();
      EXPECT_EQ(out->out, c.out) << c.script;
      EXPECT_EQ(out->err, c.err) << c.script;
      EXPECT_EQ(out->code, c.code) << c.script;
    }
  }
}

TEST(Process, RunsInTheWorkingFolder) {
  TempFolder dir;
  auto out = run_child(bash("pwd", dir.path()), within(std::chrono::seconds(20)));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, dir.path().string() + "\n");
}

TEST(Process, StartFailuresSayWhy) {
  TempFolder dir;
  for (bool guarded : kGuarded) {
    auto missing_folder = run_child(bash("true", dir.path() / "nope"),
                                    within(std::chrono::seconds(20), nullptr, guarded));
    ASSERT_FALSE(missing_folder.ok()) << guarded;
    EXPECT_EQ(
        missing_folder.error().render(),
        "couldn't start bash in " + (dir.path() / "nope").string() + ": No such file or directory")
        << guarded;
  }

  ChildSpec child;
  child.program = "vorlen-no-such-program";
  auto missing_program = run_child(child, within(std::chrono::seconds(20)));
  ASSERT_FALSE(missing_program.ok());
  EXPECT_EQ(missing_program.error().render(),
            "couldn't start vorlen-no-such-program: No such file or directory");
}

// The background sleep is found by its arguments: under load the limit can
// end the group before bash has even started it.
TEST(Process, TimeLimitKillsTheWholeGroup) {
  for (bool guarded : kGuarded) {
    const std::string seconds = unique_sleep_seconds();
    auto start = std::chrono::steady_clock::now();
    auto out = run_child(bash("sleep " + seconds + " & wait"),
                         within(std::chrono::milliseconds(300), nullptr, guarded));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out.ok()) << guarded;
    const ChildStopped* stopped = out.error().find<ChildStopped>();
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->why, ChildStopped::Why::timed_out);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(no_process_with_arg(seconds))
        << "the background sleep outlived the limit; guarded: " << guarded;
  }
}

// A program killed outright (SIGKILL: no stop of its own runs) while a
// command it started to end with it runs: the command and what it started
// in the background go too. The program here is a forked copy of the test.
TEST(Process, ACommandMadeToEndWithTheProgramEndsWhenItIsKilled) {
  TempFolder dir;
  const std::string seconds = unique_sleep_seconds();
  const std::filesystem::path began = dir.path() / "began";
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    (void)run_child(
        bash("sleep " + seconds + " & echo $! $$ > '" + began.string() + ".part'; mv '" +
             began.string() + ".part' '" + began.string() + "'; sleep " + seconds),
        within(std::chrono::seconds(120), nullptr, true));
    ::_exit(0);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(began) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(program, SIGKILL);
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(began));
  bool gone = false;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gone && std::chrono::steady_clock::now() < until) gone = no_process_with_arg(seconds);
  EXPECT_TRUE(gone) << "the command outlived the program";
  std::istringstream pids(read_bytes(began));
  for (pid_t pid = 0; pids >> pid;) {
    if (test_support::process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(Process, CancellationKillsTheGroup) {
  const std::string seconds = unique_sleep_seconds();
  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  auto out =
      run_child(bash("sleep " + seconds + " & wait"), within(std::chrono::seconds(60), &cancel));
  canceller.join();
  ASSERT_FALSE(out.ok());
  ASSERT_NE(out.error().find<ChildStopped>(), nullptr);
  EXPECT_EQ(out.error().find<ChildStopped>()->why, ChildStopped::Why::cancelled);
  EXPECT_TRUE(no_process_with_arg(seconds));
}

TEST(Process, AStrayDescendantDoesNotHoldTheRunOpen) {
  // The background job keeps the output pipe open after bash has ended; the
  // run returns once the drain time is over, not at the time limit.
  auto start = std::chrono::steady_clock::now();
  auto out = run_child(bash("(sleep 30) & echo done"), within(std::chrono::seconds(60)));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDrainAfterExit + std::chrono::seconds(5));
}

// A tree run with bounds lives in a control group of its own: it cannot
// start more tasks or take more memory than its bounds, and nothing of it
// outlives the run, not even a process that left for a session of its own.
// The bounds hold for root, who passes RLIMIT_NPROC by.
TEST(Process, BoundsHoldForTheWholeTree) {
  const Result<std::string>& support = child_group_support();
  if (!support.ok())
    GTEST_SKIP() << "no control group can be made here: " << support.error().render();
  TempFolder dir;
  ChildLimits limits = within(std::chrono::seconds(60));
  limits.bounds.max_tasks = 16;
  // sh gives up at the first fork that fails, where bash would retry for
  // seconds; each sleep leaves the process group and the session.
  auto forks =
      run_child(bash("sh -c 'n=0; while [ $n -lt 100 ]; do setsid sleep 60 >/dev/null 2>&1 & "
                     "echo $! >> pids; n=$((n+1)); done'",
                     dir.path()),
                limits);
  ASSERT_TRUE(forks.ok()) << forks.error().render();
  EXPECT_NE(forks->code, 0);
  EXPECT_NE(forks->err.find("fork"), std::string::npos) << forks->err;
  std::vector<pid_t> pids;
  std::istringstream lines(read_bytes(dir.path() / "pids"));
  for (long pid; lines >> pid;) pids.push_back(static_cast<pid_t>(pid));
  EXPECT_GT(pids.size(), 5u);
  EXPECT_LT(pids.size(), 16u);
  for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid << " outlived its run";

  limits.bounds = TreeBounds{.max_tasks = 0, .max_memory = 64u << 20};
  auto hog = run_child(bash("x=$(head -c 300000000 /dev/zero | tr '\\0' a); echo ${#x}"), limits);
  ASSERT_TRUE(hog.ok()) << hog.error().render();
  EXPECT_NE(hog->code, 0);
  EXPECT_EQ(hog->out.find("300000000"), std::string::npos) << hog->out;

  // Within its bounds a command runs as ever.
  limits.bounds = TreeBounds{.max_tasks = 64, .max_memory = 256u << 20};
  auto fine = run_child(bash("for i in 1 2 3; do sleep 0 & done; wait; echo ok"), limits);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->out, "ok\n");
  EXPECT_EQ(fine->code, 0);
}

TEST(Process, OutputIsBounded) {
  ChildLimits limits = within(std::chrono::seconds(30));
  limits.max_output = 1000;
  auto out = run_child(bash("head -c 100000 /dev/zero; head -c 5000 /dev/zero >&2"), limits);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_EQ(out->out_dropped, 99000u);
  EXPECT_EQ(out->err.size(), 1000u);
  EXPECT_EQ(out->err_dropped, 4000u);
}

TEST(Process, FindProgram) {
  TempFolder dir;
  auto tool = dir.path() / "tool";
  sandbox::testing_support::write_bytes(tool, "#!/bin/sh\n");
  std::string list = "/nowhere:" + dir.path().string();
  EXPECT_FALSE(find_program("tool", list).has_value()) << "not executable yet";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  EXPECT_EQ(find_program("tool", list), tool.string());
  EXPECT_EQ(find_program(tool.string()), tool.string());
  EXPECT_FALSE(find_program("", list).has_value());
  EXPECT_FALSE(find_program(dir.path().string()).has_value()) << "a folder is no program";
}

TEST(Process, SecretsNeverReachAChild) {
  ScopedEnv a("ANTHROPIC_API_KEY", "sk-ant-secret");
  ScopedEnv o("OPENAI_API_KEY", "sk-secret");
  ScopedEnv g("GEMINI_API_KEY", "gm-secret");
  ScopedEnv m("DUNMIR_MCP_TOKEN", "mcp-secret");
  ScopedEnv t("TUNNEL_TOKEN", "tunnel-secret");
  ScopedEnv kept("VORLEN_PROCESS_TEST", "kept");
  auto full = full_child_environment();
  auto has = [](const std::vector<std::string>& env, std::string_view prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return std::string_view(e).starts_with(prefix);
    });
  };
  EXPECT_TRUE(has(full, "VORLEN_PROCESS_TEST=kept"));
  for (std::string_view name : secret_variables()) {
    EXPECT_FALSE(has(full, std::string(name) + "=")) << name;
  }

  const std::string_view keep[] = {"PATH", "ANTHROPIC_API_KEY", "VORLEN_PROCESS_TEST"};
  const std::pair<std::string, std::string> set[] = {{"HOME", "/w"}, {"PATH", "/bin"}};
  auto reduced = reduced_child_environment(keep, set);
  EXPECT_TRUE(has(reduced, "VORLEN_PROCESS_TEST=kept"));
  EXPECT_FALSE(has(reduced, "ANTHROPIC_API_KEY=")) << "a secret on the keep-list still stays out";
  EXPECT_TRUE(has(reduced, "HOME=/w"));
  EXPECT_EQ(std::count_if(reduced.begin(), reduced.end(),
                          [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
  EXPECT_TRUE(has(reduced, "PATH=/bin"));
}

}  // namespace
}  // namespace vorlen
