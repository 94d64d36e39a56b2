// The real program without a window, on a data folder that existed before
// its first start: the folder and the database files are the owner's alone
// once it runs, and after a clean stop the database file alone, copied
// without its log, holds the settlement.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/db/sqlite.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777u) : 0u;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The program, started on `home` with its standard output on a pipe.
struct Program {
  pid_t pid = -1;
  int out = -1;

  explicit Program(const fs::path& home) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> env = {"VORLEN_HOME=" + home.string(), "HOME=" + home.string(),
                                    "PATH=/usr/local/bin:/usr/bin:/bin", "VORLEN_BIND=127.0.0.1",
                                    "VORLEN_STARTER_MODEL=rehearsal"};
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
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
    auto until = Clock::now() + limit;
    while (text.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  // Sends SIGTERM and gives the exit status, or -1 when it did not end.
  int stop(std::chrono::seconds limit) {
    ::kill(pid, SIGTERM);
    auto until = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    return -1;
  }
};

TEST(Program, PrivateDataAndAFoldedDatabaseAfterACleanStop) {
  testing::TempFolder tmp;
  fs::path home = tmp.path() / "Vorlen";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0755);  // as a folder made by hand before the first start
  std::ofstream(home / "settings.toml") << "[phone]\nport = " << free_port() << "\n";

  Program program(home);
  std::string address = program.first_line(std::chrono::seconds(60));
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << "no address: " << address;

  EXPECT_EQ(mode_of(home), 0700u);
  for (const char* name : {"vorlen.sqlite", "vorlen.sqlite-wal", "vorlen.sqlite-shm"}) {
    EXPECT_EQ(mode_of(home / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(home / "backups"), 0700u);
  for (const auto& e : fs::directory_iterator(home / "backups")) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();

  EXPECT_EQ(program.stop(std::chrono::seconds(30)), 0);
  fs::copy_file(home / "vorlen.sqlite", tmp.path() / "alone.sqlite");
  auto copy = db::Connection::open((tmp.path() / "alone.sqlite").string());
  ASSERT_TRUE(copy.ok()) << copy.error().render();
  auto settlements = copy->query_value<std::int64_t>("SELECT count(*) FROM vorlens");
  ASSERT_TRUE(settlements.ok()) << "the file alone has no settlement table: " << settlements.error().render();
  EXPECT_EQ(*settlements, 1);
}

}  // namespace
}  // namespace vorlen
