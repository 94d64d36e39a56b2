// The shell runner: what a command can reach under "restricted" (writes only
// in the workspace, no network, a private /tmp, the reduced environment), the
// time limit that kills the command with its children, the plain modes, the
// report an agent reads and the recognition of a sandbox refusal.
#include "core/sandbox/sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>

#include "core/base/unicode.h"
#include "core/platform/process.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen::sandbox {
namespace {

using testing_support::read_bytes;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_bytes;

// A workspace with its .tmp, and a folder beside it that is outside.
struct Layout {
  TempFolder root;
  std::filesystem::path workspace = root.path() / "ws";
  std::filesystem::path outside = root.path() / "outside";
  Layout() {
    std::filesystem::create_directories(workspace / ".tmp");
    std::filesystem::create_directories(outside);
  }
  ShellRun run(std::string command, std::string mode = "restricted") const {
    ShellRun r;
    r.command = std::move(command);
    r.cwd = workspace;
    r.workspace = workspace;
    r.mode = std::move(mode);
    r.limit = std::chrono::seconds(60);
    return r;
  }
};

// A TCP listener on this machine's loopback; counts the connections it got.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool connected() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether any process on this machine runs with exactly this command line
// (arguments joined by spaces), waiting up to two seconds for none to.
bool command_line_gone(const std::string& wanted) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    bool found = false;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
      std::string cmd = read_bytes(std::filesystem::path("/proc") / e->d_name / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (trim(cmd) == wanted) found = true;
    }
    if (proc) ::closedir(proc);
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Sandbox, RestrictedWritesOnlyInsideTheWorkspace) {
  SKIP_WITHOUT_SANDBOX();
  Layout l;
  std::string probe = "/tmp/vorlen-sandbox-probe-" + std::to_string(::getpid());
  auto out =
      run_shell(l.run("echo in > in.txt && echo home > \"$HOME/home.txt\" && "
                      "echo tmp > \"$TMPDIR/t.txt\" && echo private > " +
                      probe +
                      "; "
                      "echo out > " +
                      (l.outside / "x.txt").string() +
                      "; "
                      "echo etc > /etc/vorlen-probe"));
  ASSERT_TRUE(out.ok()) << out.error().render();
  EXPECT_NE(out->code, 0);
  EXPECT_EQ(read_bytes(l.workspace / "in.txt"), "in\n");
  EXPECT_EQ(read_bytes(l.workspace / "home.txt"), "home\n");
  EXPECT_EQ(read_bytes(l.workspace / ".tmp" / "t.txt"), "tmp\n");
  EXPECT_FALSE(std::filesystem::exists(l.outside / "x.txt"));
  EXPECT_FALSE(std::filesystem::exists("/etc/vorlen-probe"));
  EXPECT_FALSE(std::filesystem::exists(probe)) << "/tmp inside is private";
  EXPECT_NE(out->stderr_text.find("Read-only file system"), std::string::npos) << out->stderr_text;
  EXPECT_TRUE(sandbox_blocked(*out));
}

// Whoever runs the program (the tests run as root in CI), a sandboxed
// command holds no capability and cannot gain one, so it can neither remount
// the system writable nor write outside its workspace.
TEST(Sandbox, RestrictedHoldsNoCapabilitiesEvenForRoot) {
  SKIP_WITHOUT_SANDBOX();
  Layout l;
  std::string outside = (l.outside / "escaped.txt").string();
  auto out =
      run_shell(l.run("grep -E '^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs):' /proc/self/status; "
                      "mount -o remount,rw,bind / 2>/dev/null; echo \"remount $?\"; "
                      "mount -o remount,rw,bind " +
                      l.outside.string() +
                      " 2>/dev/null; "
                      "echo x > " +
                      outside + " 2>/dev/null; echo mine > mine.txt"));
  ASSERT_TRUE(out.ok()) << out.error().render();
  const std::string zero = "0000000000000000";
  for (std::string line : {"CapInh:\t" + zero, "CapPrm:\t" + zero, "CapEff:\t" + zero,
                           "CapBnd:\t" + zero, "CapAmb:\t" + zero, std::string("NoNewPrivs:\t1")}) {
    EXPECT_NE(out->stdout_text.find(line + "\n"), std::string::npos)
        << "uid " << ::geteuid() << " missing " << line << " in\n"
        << out->stdout_text;
  }
  EXPECT_EQ(out->stdout_text.find("remount 0"), std::string::npos) << out->stdout_text;
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(read_bytes(l.workspace / "mine.txt"), "mine\n");
}

// A command's whole tree is bounded, under root too: a loop that starts
// more processes than the bound stops at it, and none of them outlives the
// run.
TEST(Sandbox, RestrictedBoundsTheProcessesOfACommand) {
  SKIP_WITHOUT_SANDBOX();
  const Result<std::string>& support = child_group_support();
  if (!support.ok())
    GTEST_SKIP() << "no control group can be made here: " << support.error().render();
  Layout l;
  std::string marker = "sleep 62." + std::to_string(::getpid());
  ShellRun run = l.run("sh -c 'n=0; while [ $n -lt 200 ]; do " + marker +
                       " >/dev/null 2>&1 & n=$((n+1)); echo $n > count; done'");
  run.max_tasks = 40;
  auto out = run_shell(run);
  ASSERT_TRUE(out.ok()) << out.error().render();
  EXPECT_NE(out->code, 0);
  int started = std::stoi(read_bytes(l.workspace / "count"));
  EXPECT_GT(started, 20);
  EXPECT_LT(started, 40);
  EXPECT_TRUE(command_line_gone(marker));

  ShellRun plenty = l.run("for i in $(seq 1 50); do sleep 0 & done; wait; echo done");
  auto fine = run_shell(plenty);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->stdout_text, "done\n") << fine->stderr_text;
}

// The workspace lies inside the data folder, whose settings hold API keys:
// a sandboxed command sees its workspace and nothing else of that folder.
TEST(Sandbox, RestrictedHidesTheDataFolder) {
  SKIP_WITHOUT_SANDBOX();
  TempFolder root;
  const auto data = root.path() / "Vorlen";
  const auto ws = data / "workspaces" / "1-mayor";
  std::filesystem::create_directories(ws / ".tmp");
  {
    std::ofstream f(data / "settings.toml");
    f << "api_key = \"sk-secret\"\n";
  }
  ShellRun r;
  r.command = "echo mine > mine.txt; cat " + (data / "settings.toml").string() + "; ls " +
              data.string() + "; ls " + (data / "workspaces").string();
  r.cwd = ws;
  r.workspace = ws;
  r.data_root = data;
  r.mode = "restricted";
  r.limit = std::chrono::seconds(60);
  auto out = run_shell(r);
  ASSERT_TRUE(out.ok()) << out.error().render();
  EXPECT_EQ(out->stdout_text.find("sk-secret"), std::string::npos) << out->stdout_text;
  EXPECT_EQ(out->stdout_text.find("settings.toml"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("1-mayor"), std::string::npos) << out->stdout_text;
  EXPECT_EQ(read_bytes(ws / "mine.txt"), "mine\n");
  EXPECT_EQ(read_bytes(data / "settings.toml"), "api_key = \"sk-secret\"\n");
}

TEST(Sandbox, RestrictedReachesNoNetwork) {
  SKIP_WITHOUT_SANDBOX();
  Layout l;
  Listener listener;
  std::string port = std::to_string(listener.port());
  auto out = run_shell(l.run("echo hi > /dev/tcp/127.0.0.1/" + port));
  ASSERT_TRUE(out.ok()) << out.error().render();
  EXPECT_NE(out->code, 0);
  EXPECT_FALSE(listener.connected()) << "the sandbox reached this machine's loopback";
  EXPECT_TRUE(sandbox_blocked(*out)) << out->stderr_text;

  auto far = run_shell(l.run("echo hi > /dev/tcp/192.0.2.1/80"));
  ASSERT_TRUE(far.ok());
  EXPECT_NE(far->stderr_text.find("Network is unreachable"), std::string::npos) << far->stderr_text;

  // The same command without the sandbox does connect: the test can see it.
  auto plain = run_shell(l.run("echo hi > /dev/tcp/127.0.0.1/" + port, "off"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->code, 0) << plain->stderr_text;
  EXPECT_TRUE(listener.connected());
}

TEST(Sandbox, TimeLimitStopsTheCommandAndItsChildren) {
  SKIP_WITHOUT_SANDBOX();
  Layout l;
  for (std::string mode : {"restricted", "off"}) {
    std::string marker = "sleep 61." + std::to_string(::getpid()) + (mode == "off" ? "1" : "2");
    ShellRun run = l.run("(" + marker + "; echo late > late.txt) & " + marker + "; wait", mode);
    run.limit = std::chrono::milliseconds(400);
    auto out = run_shell(run);
    ASSERT_FALSE(out.ok()) << mode;
    EXPECT_EQ(out.error().render(), "the command was still running after 400 ms and was stopped");
    ASSERT_NE(out.error().find<ChildStopped>(), nullptr);
    EXPECT_TRUE(command_line_gone(marker)) << mode << ": a child outlived the limit";
    EXPECT_FALSE(std::filesystem::exists(l.workspace / "late.txt"));
  }
  ShellRun whole = l.run("sleep 5");
  whole.limit = std::chrono::seconds(1);
  EXPECT_EQ(run_shell(whole).error().render(),
            "the command was still running after 1 second and was stopped");
}

TEST(Sandbox, EnvironmentByMode) {
  SKIP_WITHOUT_SANDBOX();
  Layout l;
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test-secret");
  ScopedEnv openai("OPENAI_API_KEY", "sk-test-secret");
  ScopedEnv mark("VORLEN_SANDBOX_MARK", "here");
  const std::string script =
      "echo \"home=$HOME tmp=$TMPDIR/$TMP/$TEMP mark=$VORLEN_SANDBOX_MARK "
      "keys=$ANTHROPIC_API_KEY$OPENAI_API_KEY\"";
  std::string tmp = (l.workspace / ".tmp").string();

  auto restricted = run_shell(l.run(script));
  ASSERT_TRUE(restricted.ok());
  EXPECT_EQ(restricted->stdout_text, "home=" + l.workspace.string() + " tmp=" + tmp + "/" + tmp +
                                         "/" + tmp + " mark= keys=\n");

  auto off = run_shell(l.run(script, "off"));
  ASSERT_TRUE(off.ok());
  EXPECT_NE(off->stdout_text.find("mark=here keys=\n"), std::string::npos) << off->stdout_text;

  ShellRun allowed = l.run(script);
  allowed.beyond_sandbox = true;
  auto beyond = run_shell(allowed);
  ASSERT_TRUE(beyond.ok());
  EXPECT_NE(beyond->stdout_text.find("mark=here keys=\n"), std::string::npos);
  // Beyond the sandbox the system is writable again.
  auto write_out = l.run("echo x > " + (l.outside / "y.txt").string());
  write_out.beyond_sandbox = true;
  ASSERT_TRUE(run_shell(write_out).ok());
  EXPECT_TRUE(std::filesystem::exists(l.outside / "y.txt"));
}

TEST(Sandbox, AFolderThatDoesNotExistFailsToStart) {
  SKIP_WITHOUT_SANDBOX();
  Layout l;
  for (std::string mode : {"restricted", "off"}) {
    ShellRun run = l.run("true", mode);
    run.cwd = l.workspace / "missing";
    auto out = run_shell(run);
    ASSERT_FALSE(out.ok()) << mode;
    EXPECT_EQ(out.error().message(),
              "couldn't start bash in " + run.cwd.string() + ": No such file or directory");
  }
}

TEST(Sandbox, OutputsAreUtf8) {
  Layout l;
  auto out = run_shell(l.run("printf 'caf\\xc3\\xa9 \\xff!'", "off"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "caf\u00e9 \uFFFD!");
}

TEST(Sandbox, CommandReport) {
  std::string long_out(5000, 'a');
  std::string long_err(2000, 'e');
  struct Case {
    CommandOutput out;
    std::string report;
  };
  const Case cases[] = {
      {{"hello\n\n", "", 0}, "exit 0\nhello"},
      {{"  \n\t", "  ", 1}, "exit 1"},
      {{"", "boom\n", 2}, "exit 2\n[stderr]\nboom"},
      {{"out \n", "err\n", -1}, "exit -1\nout\n[stderr]\nerr"},
      {{long_out, long_err, 0},
       "exit 0\n" + std::string(4000, 'a') + " \u2026\n[stderr]\n" + std::string(1500, 'e') +
           " \u2026"},
      {{"\u00e9\u00e9\u00e9", "", 0}, "exit 0\n\u00e9\u00e9\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(command_report(c.out), c.report) << c.out.stdout_text;
}

TEST(Sandbox, BlockedRecognition) {
  struct Case {
    int code;
    std::string err;
    bool blocked;
  };
  const Case cases[] = {
      {1, "curl: (6) Could not resolve host: example.com", true},
      {0, "curl: (6) Could not resolve host: example.com", false},
      {1, "bash: line 1: /etc/x: Read-only file system", true},
      {7, "curl: (7) Failed to connect to 1.1.1.1 port 80: Couldn't connect to server", true},
      {1, "OSError: [Errno 101] Network is unreachable", true},
      {1, "socket.gaierror: [Errno -3] Temporary failure in name resolution", true},
      {4, "wget: unable to resolve host address 'example.com'", true},
      {1, "chown: changing ownership of 'x': Operation not permitted", true},
      {1, "ls: cannot access 'x': No such file or directory", false},
      {2, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sandbox_blocked(CommandOutput{"", c.err, c.code}), c.blocked) << c.err;
  }
}

}  // namespace
}  // namespace vorlen::sandbox
