// See stop_signal.h.
#include "core/platform/stop_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace vorlen {

namespace {

// The pipe the handler writes to; -1 until `block_stop_signals`.
int g_pipe[2] = {-1, -1};
// This program's process: a child between its fork and its exec still has
// the handler, and must not pass its own signals off as the program's.
pid_t g_pid = 0;

// Whether SIGHUP asks for a stop: not when the program was started with it
// ignored (nohup), which keeps it running after its terminal closes.
bool g_hangup_stops = true;

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (g_hangup_stops) sigaddset(&set, SIGHUP);
  return set;
}

extern "C" void on_stop_signal(int sig) {
  int saved = errno;
  if (::getpid() != g_pid) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved;
    return;
  }
  unsigned char byte = static_cast<unsigned char>(sig);
  // Non-blocking: when the pipe is full a stop is already waiting.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void block_stop_signals() {
  if (g_pipe[0] < 0) {
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN)
      g_hangup_stops = false;
  }
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // sigwait alone then
  g_pid = ::getpid();
  // The reading end blocks; only the handler's end must never wait.
  ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_mask = set;
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (g_hangup_stops) ::sigaction(SIGHUP, &sa, nullptr);
}

int wait_stop_signal() {
  sigset_t set = stop_set();
  if (g_pipe[0] < 0) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  }
  // Whichever thread the signal reaches (this one, now that it takes them,
  // or one that never blocked them), the handler tells it through the pipe.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) {
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      return byte;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace vorlen
