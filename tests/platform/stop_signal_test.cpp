// A stop signal ends the wait for it, whichever thread the kernel hands it
// to: also one that a library started before the signals were blocked,
// where the signal's default action would end the whole process at once.
#include "core/platform/stop_signal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace vorlen {
namespace {

void* idle(void*) {
  for (;;) ::pause();
  return nullptr;
}

// In a child: SIGHUP ignored or not (as under nohup), maybe a thread that
// takes every signal, then the block; tells `ready`, waits for the parent's
// word on `go` (the signals are then already given), waits for the stop and
// exits with its number.
[[noreturn]] void child(bool hangup_ignored, bool stray_thread, int ready, int go) {
  ::signal(SIGHUP, hangup_ignored ? SIG_IGN : SIG_DFL);
  if (stray_thread) {
    pthread_t t;
    if (::pthread_create(&t, nullptr, idle, nullptr) != 0) ::_exit(100);
  }
  block_stop_signals();
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(101);
  if (::read(go, &byte, 1) != 1) ::_exit(102);
  ::_exit(wait_stop_signal());
}

TEST(StopSignal, EveryStopIsTakenByTheWaitEvenThroughAThreadThatNeverBlockedIt) {
  struct Case {
    bool stray_thread;
    std::vector<int> sent;  // in this order
    int stop;               // the one the wait answers
    bool hangup_ignored = false;
  } cases[] = {
      {false, {SIGTERM}, SIGTERM},
      {false, {SIGINT}, SIGINT},
      {false, {SIGHUP}, SIGHUP},
      {true, {SIGTERM}, SIGTERM},
      {true, {SIGINT}, SIGINT},
      {true, {SIGHUP}, SIGHUP},
      // Started with SIGHUP ignored: a closed terminal changes nothing.
      {false, {SIGHUP, SIGTERM}, SIGTERM, true},
      {true, {SIGHUP, SIGTERM}, SIGTERM, true},
  };
  for (const Case& c : cases) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(c.hangup_ignored, c.stray_thread, ready[1], go[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    for (int sig : c.sent) ASSERT_EQ(::kill(pid, sig), 0);  // before the child waits
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status))
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
        << (c.stray_thread ? " with a stray thread" : "");
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), c.stop);
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace vorlen
