// The real program, built beside the tests (VORLEN_PROGRAM), started on a
// data folder without a window, its standard output on a pipe; ended with
// SIGKILL when the test lets go of it still running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vorlen::test_support {

// The program, started on `home` with its standard output on a pipe.
struct Program {
  pid_t pid = -1;
  int out = -1;

  // `extra` entries ("NAME=value") are added, or replace those of the same
  // name.
  // `nofile`, when not 0, is the program's limit of open descriptors (its
  // hard limit `nofile_hard` when that is not 0).
  explicit Program(const std::filesystem::path& home, const std::vector<std::string>& extra = {},
                   rlim_t nofile = 0, rlim_t nofile_hard = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> env = {"VORLEN_HOME=" + home.string(), "HOME=" + home.string(),
                                    "PATH=/usr/local/bin:/usr/bin:/bin", "VORLEN_BIND=127.0.0.1",
                                    "VORLEN_STARTER_MODEL=rehearsal"};
    for (const std::string& e : extra) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      if (nofile != 0) {
        rlimit l{nofile, nofile_hard != 0 ? nofile_hard : nofile};
        if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(126);
      }
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(VORLEN_PROGRAM), nullptr};
      ::execve(VORLEN_PROGRAM, argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }

  // The first line of standard output (the bridge's address), or "".
  std::string first_line(std::chrono::seconds limit) {
    std::string text;
    auto until = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  // Whether a whole first line (the bridge's address) has been written by
  // now; never waits.
  bool printed_line() {
    for (;;) {
      if (seen.find('\n') != std::string::npos) return true;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[256];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string seen;

  // Sends `sig` and gives the exit status, or -1 when it did not end.
  int stop(std::chrono::seconds limit, int sig = SIGTERM) {
    ::kill(pid, sig);
    return ended(limit);
  }

  // The exit status once the program has ended by itself, as `stop` gives
  // it, or -1 when it did not end in time.
  int ended(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    return -1;
  }
};

}  // namespace vorlen::test_support
