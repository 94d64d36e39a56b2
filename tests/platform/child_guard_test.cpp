// The guard that leads a child's group: the small guard program, which holds
// none of the program's memory however large the program grows while the
// child runs, and the forked copy that stands in where that program can't
// be started, which still passes the exit status on, still ends the child
// with the program, and says once that it stands in.
#include "core/platform/child_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "core/platform/child_stream.h"
#include "core/platform/process.h"
#include "tests/base/proc_stat.h"
#include "tests/platform/stream_child_util.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using sandbox::testing_support::no_process_with_arg;
using sandbox::testing_support::read_bytes;
using sandbox::testing_support::TempFolder;
using sandbox::testing_support::unique_sleep_seconds;
using sandbox::testing_support::write_bytes;
using vorlen::testing::bash;
using vorlen::testing::ScopedEnv;

std::string executable_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// The process's resident memory in kB, from /proc/<pid>/status; -1 when it
// can't be read.
long resident_kb(pid_t pid) {
  std::istringstream status(read_bytes("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The program finds the guard program beside itself; the variable names one
// only where none is there (a test's binary), and only an executable file.
TEST(ChildGuard, WhereTheGuardProgramIsFound) {
  TempFolder dir;
  const std::filesystem::path with = dir.path() / "with", without = dir.path() / "without";
  std::filesystem::create_directories(with);
  std::filesystem::create_directories(without);
  const std::string beside = (with / platform_detail::kGuardProgramName).string();
  const std::string named = (dir.path() / "named-guard").string();
  const std::string plain = (dir.path() / "plain").string();
  for (const std::string& f : {beside, named, plain}) write_bytes(f, "#!/bin/sh\n");
  const std::string relative =
      std::filesystem::relative(named, std::filesystem::current_path()).string();
  ::chmod(beside.c_str(), 0755);
  ::chmod(named.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> folder;
    const char* variable;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"beside the program, whatever is named", with, named.c_str(), beside},
      {"beside the program", with, nullptr, beside},
      {"named, none beside", without, named.c_str(), named},
      {"named, no folder known", std::nullopt, named.c_str(), named},
      {"named but not executable", without, plain.c_str(), std::nullopt},
      {"named a folder", without, dir.path().c_str(), std::nullopt},
      {"named empty", without, "", std::nullopt},
      {"named from this folder", without, relative.c_str(), named},
      {"nowhere", without, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> found = platform_detail::find_guard_program(c.folder, c.variable);
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
    if (!found) continue;
    // Absolute, since the guard enters the command's folder before its exec.
    EXPECT_TRUE(std::filesystem::path(*found).is_absolute()) << c.name << ": " << *found;
    EXPECT_TRUE(std::filesystem::equivalent(*found, *c.found)) << c.name << ": " << *found;
  }
}

// The guard program started by hand, or by a program that gives it other
// arguments, starts nothing and says what it is, reading no further than
// the arguments it has.
TEST(ChildGuard, TheGuardProgramRefusesArgumentsItDoesntKnow) {
  std::optional<std::string> guard = platform_detail::find_guard_program();
  ASSERT_TRUE(guard.has_value()) << "no guard program is named to the test";
  TempFolder dir;
  const std::string made = (dir.path() / "made").string();
  const std::vector<std::string> touch = {"/usr/bin/touch", "touch", made};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), touch.begin(), touch.end());
    return head;
  };
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"none", {}},
      {"no command", {"guard-1", "1", "0", "1", "2", "3", "/usr/bin/touch"}},
      {"another form", with({"guard-0", "1", "0", "1", "2", "3"})},
      {"no form", with({"1", "0", "1", "2", "3"})},
      {"a word for the program's id", with({"guard-1", "me", "0", "1", "2", "3"})},
      {"the id 0", with({"guard-1", "0", "0", "1", "2", "3"})},
      {"a negative descriptor", with({"guard-1", "1", "-1", "1", "2", "3"})},
      {"a descriptor past int", with({"guard-1", "1", "0", "4294967296", "2", "3"})},
      {"trailing text", with({"guard-1", "1", "0", "1", "2", "3x"})},
  };

  for (const auto& [name, args] : cases) {
    ChildSpec called;
    called.program = *guard;
    called.args = args;
    auto out = run_child(called, ChildLimits{.time_limit = std::chrono::seconds(20)});
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().render();
    EXPECT_EQ(out->code, 2) << name;
    EXPECT_EQ(out->err, "dunmir-guard: Dunmir starts this to lead a child's process group\n")
        << name;
    EXPECT_FALSE(std::filesystem::exists(made)) << name;
  }
}

// A forked copy of the program kept every page the program wrote while the
// child ran: a program of 200 MB that rewrites its memory left its guard
// holding as much. The bound is generous: the guard program itself takes
// one or two MB. Its arguments, which any user can read, show nothing the
// command's own don't: its environment and folder reach the command all
// the same.
TEST(ChildGuard, TheGuardIsASmallProgramHoldingNoneOfTheProgramsMemory) {
  constexpr std::size_t kHeld = std::size_t{200} << 20;
  std::vector<char> held(kHeld, 1);
  TempFolder dir;
  StreamChildSpec command =
      bash("echo ready; read line; echo \"got $line $GUARD_TEST_KEY $PWD\"", true);
  command.env.push_back("GUARD_TEST_KEY=key-of-the-command");
  command.cwd = dir.path();
  auto child = StreamChild::start(command);
  ASSERT_TRUE(child.ok()) << child.error().render();
  auto ready = child->next(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(ready.ok() && ready->line.bytes == "ready\n");
  std::memset(held.data(), 2, held.size());

  const pid_t guard = child->pid();
  EXPECT_EQ(std::filesystem::path(executable_of(guard)).filename(),
            std::string(platform_detail::kGuardProgramName));
  const long kb = resident_kb(guard);
  EXPECT_GT(kb, 0);
  EXPECT_LT(kb, 16 * 1024) << "the guard holds " << kb << " kB";
  EXPECT_EQ(held[kHeld / 2], 2);
  const std::string arguments = read_bytes("/proc/" + std::to_string(guard) + "/cmdline");
  EXPECT_NE(arguments.find("/bin/bash"), std::string::npos) << arguments;
  EXPECT_EQ(arguments.find("key-of-the-command"), std::string::npos) << arguments;
  EXPECT_EQ(arguments.find(dir.path().string()), std::string::npos) << arguments;

  ASSERT_TRUE(child->input()->write_all("on\n").ok());
  auto line = child->next(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->line.bytes, "got on key-of-the-command " + dir.path().string() + "\n");
  auto code = child->wait_exit();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(**code, 0);
}

// Where the guard program is missing or isn't a program the system can
// start, a forked copy guards the child. The program here is a forked copy
// of the test, its standard error a file: it runs a child that exits with
// 3, then one that runs until the program is killed outright.
TEST(ChildGuard, WithoutItsProgramACopyGuardsTheChild) {
  struct Case {
    std::string name;
    std::string guard;  // what VORLEN_CHILD_GUARD names, within the test's folder
  };
  const Case cases[] = {{"missing", "no-such-guard"}, {"not a program", "not-a-program"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    write_bytes(dir.path() / "not-a-program", "neither a script nor a program\n");
    ::chmod((dir.path() / "not-a-program").c_str(), 0755);
    const std::string guard = (dir.path() / c.guard).string();
    const std::string seconds = unique_sleep_seconds();
    const std::filesystem::path began = dir.path() / "began";
    const std::filesystem::path err = dir.path() / "stderr";

    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(1);
      ::setenv(platform_detail::kGuardProgramVariable, guard.c_str(), 1);
      int first_code = -1;
      if (auto first = StreamChild::start(bash("exit 3")); first.ok()) {
        while (true) {
          auto r = first->next(std::chrono::steady_clock::now() + 20s);
          if (!r.ok() || r->kind != ChildRead::Kind::line) break;
        }
        if (auto code = first->wait_exit(); code.ok() && code->has_value()) first_code = **code;
      }
      auto second = StreamChild::start(bash("echo ready; exec sleep " + seconds));
      if (!second.ok()) ::_exit(2);
      auto ready = second->next(std::chrono::steady_clock::now() + 20s);
      if (!ready.ok() || ready->line.bytes != "ready\n") ::_exit(3);
      write_bytes(began.string() + ".part",
                  std::to_string(first_code) + "\n" + executable_of(second->pid()));
      std::filesystem::rename(began.string() + ".part", began);
      ::pause();
      ::_exit(0);
    }
    auto until = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (!std::filesystem::exists(began) && std::chrono::steady_clock::now() < until &&
           ::waitpid(program, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(20ms);
    }
    ::kill(program, SIGKILL);
    ::waitpid(program, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(began)) << "the program ended early: " << status;

    std::istringstream report(read_bytes(began));
    int first_code = 0;
    std::string guard_exe;
    report >> first_code >> guard_exe;
    EXPECT_EQ(first_code, 3);
    EXPECT_EQ(guard_exe, executable_of(::getpid())) << "the guard isn't a copy of the program";
    bool gone = false;
    until = std::chrono::steady_clock::now() + 30s;
    while (!gone && std::chrono::steady_clock::now() < until) gone = no_process_with_arg(seconds);
    EXPECT_TRUE(gone) << "the child outlived the program";

    const std::string said = read_bytes(err);
    std::size_t times = 0;
    for (std::size_t at = said.find("[children] "); at != std::string::npos;
         at = said.find("[children] ", at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, 1u) << said;
    EXPECT_NE(said.find("each child's guard stays a copy of the program"), std::string::npos)
        << said;
  }
}

// The running processes that run `sleep` with `seconds` as its argument.
std::vector<pid_t> sleeps_for(const std::string& seconds) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_bytes(entry.path() / "cmdline");
    if (cmdline != "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0')) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (test_support::process_alive(pid)) out.push_back(pid);
  }
  return out;
}

// Helpers that leave the child's process group (setsid) end with the
// program all the same, whichever guard leads the group and whichever
// runner started the child: one whose parent still runs, one whose parent
// ended at once, and one in a session of its own whose own helper leaves it
// nothing to wait for until it ends.
TEST(ChildGuard, HelpersThatLeftTheGroupEndWithTheProgram) {
  struct Case {
    std::string name;
    const char* guard;  // what VORLEN_CHILD_GUARD names within the test's folder; null: as set
    bool streamed;      // a streamed child, else a whole run that ends with the program
  };
  const Case cases[] = {
      {"streamed, the guard program", nullptr, true},
      {"streamed, a copy guards it", "no-such-guard", true},
      {"a whole run, the guard program", nullptr, false},
      {"a whole run, a copy guards it", "no-such-guard", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    // What the helpers sleep, each its own: kept (its parent runs), orphan
    // (its parent ended), leader (a session of its own, whose parent
    // ended), its helper (in the leader's session), and the child itself.
    std::vector<std::string> seconds;
    for (int i = 0; i < 5; ++i) seconds.push_back(unique_sleep_seconds());
    const std::string script = "setsid sleep " + seconds[0] + " &\n" +
                               "setsid -f sleep " + seconds[1] + "\n" +
                               "setsid -f bash -c 'sleep " + seconds[3] + " & exec sleep " +
                               seconds[2] + "'\n" + "exec sleep " + seconds[4] + "\n";

    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      if (c.guard != nullptr) {
        ::setenv(platform_detail::kGuardProgramVariable, (dir.path() / c.guard).c_str(), 1);
      }
      if (c.streamed) {
        auto child = StreamChild::start(bash(script));
        if (!child.ok()) ::_exit(2);
        ::pause();
      } else {
        ChildSpec run;
        run.program = "/bin/bash";
        run.args = {"-c", script};
        run.env = full_child_environment();
        ChildLimits limits;
        limits.end_with_program = true;
        (void)run_child(run, limits);
      }
      ::_exit(0);
    }

    // Every helper runs, and those meant to have left the child's group
    // have (its group is its guard's, led by the child's parent).
    pid_t guard = 0;
    auto all_running = [&] {
      std::vector<pid_t> child = sleeps_for(seconds[4]);
      if (child.size() != 1) return false;
      auto st = test_support::read_proc_stat(child[0]);
      if (!st) return false;
      guard = st->group;
      for (std::size_t i = 0; i < 4; ++i) {
        std::vector<pid_t> found = sleeps_for(seconds[i]);
        if (found.size() != 1) return false;
        auto helper = test_support::read_proc_stat(found[0]);
        if (!helper || helper->group == guard) return false;
      }
      return true;
    };
    auto until = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (!all_running() && std::chrono::steady_clock::now() < until &&
           ::waitpid(program, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(20ms);
    }
    const bool began = all_running();
    const std::string guard_exe = executable_of(guard);
    ::kill(program, SIGKILL);
    ::waitpid(program, &status, 0);
    EXPECT_TRUE(began) << "the helpers did not all start: " << status;
    if (began) {
      EXPECT_EQ(guard_exe == executable_of(::getpid()), c.guard != nullptr) << guard_exe;
    }

    const char* what[] = {"the helper whose parent runs", "the helper whose parent ended",
                          "the helper in a session of its own", "that helper's own helper",
                          "the child"};
    until = std::chrono::steady_clock::now() + 30s;
    auto gone = [&] {
      for (const std::string& s : seconds) {
        if (!sleeps_for(s).empty()) return false;
      }
      return true;
    };
    while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      std::vector<pid_t> left = sleeps_for(seconds[i]);
      EXPECT_TRUE(left.empty()) << what[i] << " outlived the program";
      for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
  }
}

// While the program lives, the guard ends with the child as before: a
// helper that left the group and was handed to the guard neither holds it
// (the exit status comes when the child exits) nor is killed (the program's
// stop ends it later), and one that ends meanwhile doesn't stay a zombie
// of the guard's.
TEST(ChildGuard, AHelperThatLeftTheGroupNeitherHoldsTheGuardNorEndsWithTheChild) {
  struct Case {
    std::string name;
    const char* guard;  // as in the test above
  };
  const Case cases[] = {{"the guard program", nullptr}, {"a copy guards it", "no-such-guard"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    std::optional<ScopedEnv> named;
    if (c.guard != nullptr) {
      named.emplace(platform_detail::kGuardProgramVariable, (dir.path() / c.guard).string());
    }
    const std::string seconds = unique_sleep_seconds();
    const std::filesystem::path brief = dir.path() / "brief";
    auto child = StreamChild::start(
        bash("setsid -f sleep " + seconds + " </dev/null >/dev/null 2>&1\n" +
                 "setsid -f sh -c 'echo $$ > \"$0\"' '" + brief.string() + "'\n" +
                 "echo ready; read line; exit 5",
             true));
    ASSERT_TRUE(child.ok()) << child.error().render();
    auto ready = child->next(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(ready.ok() && ready->line.bytes == "ready\n");
    EXPECT_EQ(executable_of(child->pid()) == executable_of(::getpid()), c.guard != nullptr);

    // The brief helper ends while the child runs, and is reaped: no zombie
    // of it is left.
    pid_t brief_pid = 0;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream said(read_bytes(brief));
      if (said >> brief_pid && brief_pid > 0 && said.get() == '\n') break;
      brief_pid = 0;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(brief_pid, 0) << "the brief helper did not start";
    const std::string its_proc = "/proc/" + std::to_string(brief_pid);
    until = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(its_proc) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(its_proc)) << "the brief helper stays a zombie";

    ASSERT_TRUE(child->input()->write_all("on\n").ok());
    auto code = child->wait_exit(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(code.ok());
    ASSERT_TRUE(code->has_value()) << "the guard waits on for the helper";
    EXPECT_EQ(**code, 5);
    std::vector<pid_t> helper = sleeps_for(seconds);
    EXPECT_EQ(helper.size(), 1u) << "the helper ended with the child";
    for (pid_t pid : helper) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace vorlen
