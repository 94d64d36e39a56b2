// Children read line by line: the lines of both streams, cut lines, the
// input pipe, waiting without killing, cancellation and dropping the handle,
// which kill the whole process group, and start failures.
#include "core/platform/child_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include "core/platform/descriptors.h"
#include "core/platform/process.h"
#include "tests/platform/stream_child_util.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using sandbox::testing_support::process_gone;
using sandbox::testing_support::read_bytes;
using sandbox::testing_support::TempFolder;
using sandbox::testing_support::write_bytes;
using vorlen::testing::bash;

struct Lines {
  std::vector<std::string> out, err;
  std::vector<bool> out_cut;
};

// Every line until both streams end.
Lines read_all(StreamChild& child) {
  Lines l;
  for (;;) {
    auto r = child.next(std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(r.ok()) << r.error().render();
    if (!r.ok() || r->kind != ChildRead::Kind::line) {
      EXPECT_TRUE(!r.ok() || r->kind == ChildRead::Kind::ended);
      return l;
    }
    if (r->line.stream == ChildStream::out) {
      l.out.push_back(r->line.bytes);
      l.out_cut.push_back(r->line.cut);
    } else {
      l.err.push_back(r->line.bytes);
    }
  }
}

TEST(ChildStream, LinesOfBothStreams) {
  struct Case {
    std::string script;
    std::vector<std::string> out, err;
  };
  const Case cases[] = {
      {"printf 'a\\nb'", {"a\n", "b"}, {}},
      {"printf 'x\\r\\n\\n'", {"x\r\n", "\n"}, {}},
      {"echo e >&2; echo o; echo f >&2", {"o\n"}, {"e\n", "f\n"}},
      {"true", {}, {}},
      {"printf '\\xff\\n'", {"\xff\n"}, {}},
  };
  for (const Case& c : cases) {
    auto child = StreamChild::start(bash(c.script));
    ASSERT_TRUE(child.ok()) << child.error().render();
    Lines l = read_all(*child);
    EXPECT_EQ(l.out, c.out) << c.script;
    EXPECT_EQ(l.err, c.err) << c.script;
    auto code = child->wait_exit();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(**code, 0);
  }
}

// A descriptor this process holds without close-on-exec (one its starter or a
// library left) reaches neither runner's child, so a helper that outlives
// the child can't keep it open.
TEST(ChildStream, AChildGetsOnlyItsThreeStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
  const std::string probe = "for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
                            "; do [ -e /proc/$$/fd/$fd ] && echo \"$fd open\"; done; echo checked";
  auto streamed = StreamChild::start(bash(probe));
  ASSERT_TRUE(streamed.ok()) << streamed.error().render();
  EXPECT_EQ(read_all(*streamed).out, std::vector<std::string>{"checked\n"});
  ChildSpec whole;
  whole.program = "/bin/bash";
  whole.args = {"-c", probe};
  whole.env = full_child_environment();
  auto ran = run_child(whole, ChildLimits{});
  ASSERT_TRUE(ran.ok()) << ran.error().render();
  EXPECT_EQ(ran->out, "checked\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// The program raises its own soft limit of open descriptors at start as far
// as the hard limit allows; the programs it starts get the limit it was
// started with, from either runner.
TEST(ChildStream, TheStartRaisesTheDescriptorLimitButNotChildrens) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit";
  rlimit low = saved;
  low.rlim_cur = 256;  // a desktop's usual 1,024, smaller
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::size_t raised = raise_descriptor_limit();
  const rlim_t want = saved.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : saved.rlim_max;
  EXPECT_EQ(raised, static_cast<std::size_t>(want));
  EXPECT_EQ(descriptor_limit(), static_cast<std::size_t>(want));

  auto streamed = StreamChild::start(bash("ulimit -Sn"));
  ASSERT_TRUE(streamed.ok()) << streamed.error().render();
  EXPECT_EQ(read_all(*streamed).out, std::vector<std::string>{"256\n"});
  ChildSpec whole;
  whole.program = "/bin/bash";
  whole.args = {"-c", "ulimit -Sn"};
  whole.env = full_child_environment();
  auto ran = run_child(whole, ChildLimits{});
  ASSERT_TRUE(ran.ok()) << ran.error().render();
  EXPECT_EQ(ran->out, "256\n");
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ChildStream, AnEndlessLineIsCutAndTheNextOneIsWhole) {
  auto child =
      StreamChild::start(bash("head -c " + std::to_string(kMaxChildLine + 100) +
                              " /dev/zero | tr '\\0' a; echo; "
                              "echo next; head -c " +
                              std::to_string(kMaxChildLine * 2) + " /dev/zero >&2; echo after"));
  ASSERT_TRUE(child.ok());
  Lines l = read_all(*child);
  ASSERT_EQ(l.out.size(), 3u);
  EXPECT_EQ(l.out[0], std::string(kMaxChildLine, 'a'));
  EXPECT_TRUE(l.out_cut[0]);
  EXPECT_EQ(l.out[1], "next\n");
  EXPECT_FALSE(l.out_cut[1]);
  EXPECT_EQ(l.out[2], "after\n");
  // The error stream's one endless line comes back cut, twice the cap read.
  ASSERT_EQ(l.err.size(), 1u);
  EXPECT_EQ(l.err[0].size(), kMaxChildLine);
}

TEST(ChildStream, ExitCodes) {
  const std::pair<std::string, int> cases[] = {
      {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& [script, code] : cases) {
    auto child = StreamChild::start(bash(script));
    ASSERT_TRUE(child.ok());
    read_all(*child);
    auto got = child->wait_exit();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(**got, code) << script;
  }
}

TEST(ChildStream, WaitingIsNotKilling) {
  auto child = StreamChild::start(bash("echo ready; read line; echo \"got $line\"", true));
  ASSERT_TRUE(child.ok());
  auto first = child->next(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->line.bytes, "ready\n");
  auto idle = child->next(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle->kind, ChildRead::Kind::idle);
  auto not_yet = child->wait_exit(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(not_yet.ok());
  EXPECT_FALSE(not_yet->has_value());

  // Another thread writes the input while this one reads.
  auto input = child->input();
  ASSERT_NE(input, nullptr);
  std::thread writer([input] { EXPECT_TRUE(input->write_all("code-42\n").ok()); });
  Lines rest = read_all(*child);
  writer.join();
  EXPECT_EQ(rest.out, std::vector<std::string>{"got code-42\n"});
  input->close();
  EXPECT_FALSE(input->is_open());
  EXPECT_EQ(input->write_all("late\n").error().render(), "the input is closed");
}

TEST(ChildStream, WritingToAClosedInputFailsWithoutEndingUs) {
  auto child = StreamChild::start(bash("exec 0<&-; echo closed; sleep 30", true));
  ASSERT_TRUE(child.ok());
  auto line = child->next(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(line.ok());
  ASSERT_EQ(line->line.bytes, "closed\n");
  Status wrote = child->input()->write_all("anyone there?\n");
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().render(), "Broken pipe");
}

TEST(ChildStream, DroppingTheHandleKillsTheGroup) {
  TempFolder dir;
  auto pidfile = dir.path() / "pid";
  pid_t pid = 0;
  {
    auto child = StreamChild::start(
        bash("sleep 30 & echo $! > " + pidfile.string() + "; echo started; wait"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    auto line = child->next(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line->line.bytes, "started\n");
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(process_gone(std::stoi(read_bytes(pidfile))));
}

TEST(ChildStream, CancellationKillsTheGroup) {
  TempFolder dir;
  auto pidfile = dir.path() / "pid";
  auto child =
      StreamChild::start(bash("sleep 30 & echo $! > " + pidfile.string() + "; echo started; wait"));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->next(std::chrono::steady_clock::now() + 20s).ok());
  CancelToken cancel;
  std::thread stopper([cancel] { cancel.cancel(); });
  auto r = child->next(std::nullopt, &cancel);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find<ChildCancelled>(), nullptr);
  EXPECT_TRUE(process_gone(std::stoi(read_bytes(pidfile))));
  auto waited = child->wait_exit();
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(**waited, 128 + SIGKILL);
}

// The kernel tells a child's guard when the thread that started it ends, as
// it does when the whole program dies: a handle moved to another thread
// keeps its child running, its input and output and its exit status.
TEST(ChildStream, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<Result<StreamChild>> started;
  std::thread starter([&started] {
    started.emplace(StreamChild::start(bash("echo ready; read line; echo \"got $line\"", true)));
    // The program runs: its guard has asked to hear of this thread's end.
    if (started->ok()) {
      auto ready = (*started)->next(std::chrono::steady_clock::now() + 20s);
      EXPECT_TRUE(ready.ok() && ready->line.bytes == "ready\n");
    }
  });
  starter.join();
  ASSERT_TRUE(started->ok()) << started->error().render();
  StreamChild& child = **started;
  Status wrote = child.input()->write_all("still here\n");
  ASSERT_TRUE(wrote.ok()) << wrote.error().render();
  Lines l = read_all(child);
  EXPECT_EQ(l.out, std::vector<std::string>{"got still here\n"});
  auto code = child.wait_exit();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(**code, 0);
}

TEST(ChildStream, AStrayDescendantDoesNotHoldTheStreamsOpen) {
  auto child = StreamChild::start(bash("sleep 30 & echo parent done"));
  ASSERT_TRUE(child.ok());
  Lines l = read_all(*child);
  EXPECT_EQ(l.out, std::vector<std::string>{"parent done\n"});
}

TEST(ChildStream, StartFailuresAreTheSystemsText) {
  TempFolder dir;
  write_bytes(dir.path() / "plain", "#!/bin/sh\n");
  ::chmod((dir.path() / "plain").c_str(), 0644);
  struct Case {
    std::string program;
    std::filesystem::path cwd;
    std::string error;
  };
  const Case cases[] = {
      {(dir.path() / "missing").string(), {}, "No such file or directory"},
      {(dir.path() / "plain").string(), {}, "Permission denied"},
      {"/bin/true", dir.path() / "nope",
       "entering " + (dir.path() / "nope").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    StreamChildSpec s;
    s.program = c.program;
    s.cwd = c.cwd;
    auto child = StreamChild::start(s);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error().render(), c.error);
  }
}

// Output into a file the caller keeps: both streams land there, in order,
// and nothing is read back.
TEST(StreamChild, OutputIntoAFile) {
  TempFolder dir;
  std::filesystem::path log = dir.path() / "out.log";
  write_bytes(log, "earlier\n");
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  StreamChildSpec s = bash("echo out; echo err >&2; exit 3");
  s.output_fd = fd;
  auto child = StreamChild::start(s);
  ::close(fd);
  ASSERT_TRUE(child.ok()) << child.error().render();
  auto r = child->next(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, ChildRead::Kind::ended);
  auto code = child->wait_exit();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(**code, 3);
  EXPECT_EQ(read_bytes(log), "earlier\nout\nerr\n");
}

}  // namespace
}  // namespace vorlen
