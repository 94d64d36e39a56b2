// The tests' reader of /proc/<pid>/stat: a process that ends at any moment,
// even between the open and the read, reads as gone and never as an
// exception.
#include "tests/base/proc_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace vorlen::test_support {
namespace {

using namespace std::chrono_literals;

// A child that waits to be killed.
pid_t sleeping_child() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

TEST(ProcStat, ARunningChildThenAZombieThenNothing) {
  pid_t pid = sleeping_child();
  ASSERT_GT(pid, 0);
  auto running = read_proc_stat(pid);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->ppid, ::getpid());
  EXPECT_EQ(running->group, ::getpgrp());
  EXPECT_TRUE(process_alive(pid));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Until it is reaped the child is a zombie, which counts as gone.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  auto zombie = read_proc_stat(pid);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_FALSE(process_alive(pid));

  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(read_proc_stat(pid));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
}

// The stat file opened while the process ran and read after it was reaped:
// the kernel refuses the read (a file stream throws there).
TEST(ProcStat, AProcessEndedBetweenTheOpenAndTheReadIsGone) {
  pid_t pid = sleeping_child();
  ASSERT_GT(pid, 0);
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  std::optional<ProcStat> read;
  EXPECT_NO_THROW(read = read_proc_stat_fd(fd));
  EXPECT_FALSE(read);
  ::close(fd);
}

// Children reaped by the kernel the moment they exit, each read in a loop
// while it ends: every read gives the process or nothing, never an
// exception, and each is seen gone in the end.
TEST(ProcStat, ReadInALoopWhileTheProcessExits) {
  struct IgnoredChildren {
    struct sigaction before {};
    IgnoredChildren() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGCHLD, &ignore, &before);
    }
    ~IgnoredChildren() { ::sigaction(SIGCHLD, &before, nullptr); }
  } reaped_at_exit;
  for (int round = 0; round < 200; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Ends a little later each round, so the reads meet every moment of
      // its exit.
      ::usleep(static_cast<useconds_t>(round % 20) * 50);
      ::_exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool alive = true;
    while (alive) {
      try {
        // A process on its way out may already show no parent: only the
        // state is looked at.
        if (auto stat = read_proc_stat(pid)) {
          EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(stat->state))) << stat->state;
        }
        alive = process_alive(pid);
      } catch (const std::exception& e) {
        FAIL() << "round " << round << ": " << e.what();
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "child " << pid << " never ended";
    }
  }
}

}  // namespace
}  // namespace vorlen::test_support
