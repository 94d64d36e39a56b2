// The single-instance lock: a second holder is refused with what can be
// known about the first, a lock left by a dead process is taken over, and
// the display texts are exact.
#include "core/platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/platform/files.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

using testing::read_text;
using testing::write_text;

TEST(InstanceLock, DisplayTexts) {
  const std::pair<AlreadyRunning, const char*> cases[] = {
      {{std::nullopt, std::nullopt}, "Dunmir is already running this village"},
      {{1234, std::nullopt}, "Dunmir is already running this village (pid 1234)"},
      {{std::nullopt, 7777}, "Dunmir is already running this village; open http://127.0.0.1:7777/"},
      {{1234, 7777},
       "Dunmir is already running this village (pid 1234); open http://127.0.0.1:7777/"},
  };
  for (const auto& [a, text] : cases) EXPECT_EQ(already_running_text(a), text);
}

TEST(InstanceLock, PidTextOfTheLockFile) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"1234", 1234},
      {" 1234\n", 1234},
      {"\xe3\x80\x80"
       "99\xc2\xa0",
       99},  // Unicode white space around it
      {"+7", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},  // overflow
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"\xff"
       "12",
       std::nullopt},  // not UTF-8
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_lock_pid(text), pid) << text;
}

TEST(InstanceLock, PortOfRunningJson) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {R"({"pid":12,"port":7777})", 7777},  {R"({"port":0})", 0},
      {R"({"port":65535})", 65535},         {R"({"port":65536})", std::nullopt},
      {R"({"port":"7777"})", std::nullopt}, {R"({"port":-1})", std::nullopt},
      {R"({"port":7777.5})", std::nullopt}, {R"({"port":null})", std::nullopt},
      {R"({"pid":12})", std::nullopt},      {R"([7777])", std::nullopt},
      {"not json", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_running_port(text), port) << text;
}

TEST(InstanceLock, ASecondHolderIsRefusedWithThePidAndPort) {
  TempFolder tmp;
  Paths paths = Paths::under(tmp.path());
  write_text(tmp.path() / "running.json", R"({"pid":1,"port":1})");

  auto first = acquire_instance_lock(paths);
  ASSERT_TRUE(first.ok()) << first.error().render();
  EXPECT_TRUE(first->held());
  std::string me = std::to_string(::getpid());
  EXPECT_EQ(read_text(tmp.path() / "vorlen.lock"), me);
  EXPECT_FALSE(fs::exists(tmp.path() / "running.json")) << "an earlier run's record is deleted";

  // The bridge of the first copy writes its record; a second copy reads it.
  write_text(tmp.path() / "running.json", R"({"pid":)" + me + R"(,"port":7777})");
  auto second = acquire_instance_lock(paths);
  ASSERT_FALSE(second.ok());
  const AlreadyRunning* a = second.error().find<AlreadyRunning>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(a->port, 7777);
  EXPECT_EQ(second.error().render(),
            "Dunmir is already running this village (pid " + me + "); open http://127.0.0.1:7777/");
  // The refused copy changed nothing.
  EXPECT_EQ(read_text(tmp.path() / "vorlen.lock"), me);
  EXPECT_TRUE(fs::exists(tmp.path() / "running.json"));

  // Closing the file releases the lock.
  first->release();
  auto third = acquire_instance_lock(paths);
  ASSERT_TRUE(third.ok()) << third.error().render();
  EXPECT_FALSE(fs::exists(tmp.path() / "running.json"));
}

TEST(InstanceLock, UnreadableRecordsLeaveOutOnlyTheirPart) {
  TempFolder tmp;
  Paths paths = Paths::under(tmp.path());
  auto first = acquire_instance_lock(paths);
  ASSERT_TRUE(first.ok());
  // Something scribbled over both files while the first copy runs.
  write_text(tmp.path() / "vorlen.lock", "garbage");
  write_text(tmp.path() / "running.json", R"({"port":"7777"})");
  auto second = acquire_instance_lock(paths);
  ASSERT_FALSE(second.ok());
  ASSERT_NE(second.error().find<AlreadyRunning>(), nullptr);
  EXPECT_EQ(*second.error().find<AlreadyRunning>(), (AlreadyRunning{}));
  EXPECT_EQ(second.error().render(), "Dunmir is already running this village");
  // A pipe in the record's place is never waited on.
  fs::remove(tmp.path() / "running.json");
  ASSERT_EQ(::mkfifo((tmp.path() / "running.json").c_str(), 0600), 0);
  auto third = acquire_instance_lock(paths);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().render(), "Dunmir is already running this village");
}

TEST(InstanceLock, AStaleLockFileIsTakenOverAndRewritten) {
  TempFolder tmp;
  write_text(tmp.path() / "vorlen.lock", "123456");
  write_text(tmp.path() / "running.json", R"({"pid":123456,"port":7777})");
  auto lock = acquire_instance_lock(Paths::under(tmp.path()));
  ASSERT_TRUE(lock.ok()) << lock.error().render();
  EXPECT_EQ(read_text(tmp.path() / "vorlen.lock"), std::to_string(::getpid()));
  EXPECT_FALSE(fs::exists(tmp.path() / "running.json"));
}

TEST(InstanceLock, AMissingFolderIsTheSystemsError) {
  TempFolder tmp;
  auto lock = acquire_instance_lock(Paths::under(tmp.path() / "gone"));
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().find<AlreadyRunning>(), nullptr);
  EXPECT_NE(lock.error().render().find("No such file or directory"), std::string::npos);
}

// Another process holds the lock; when it is killed the kernel releases it.
TEST(InstanceLock, AnotherProcessHoldsItUntilItDies) {
  TempFolder tmp;
  Paths paths = Paths::under(tmp.path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = acquire_instance_lock(paths);
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto refused = acquire_instance_lock(paths);
  ASSERT_FALSE(refused.ok());
  const AlreadyRunning* a = refused.error().find<AlreadyRunning>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(a->port, std::nullopt);

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto taken = acquire_instance_lock(paths);
  ASSERT_TRUE(taken.ok()) << taken.error().render();
  EXPECT_EQ(read_text(tmp.path() / "vorlen.lock"), std::to_string(::getpid()));
}

// Child processes must not inherit the lock: one started while we hold it
// would otherwise keep the folder locked after we exit.
TEST(InstanceLock, ChildProgramsDoNotInheritIt) {
  TempFolder tmp;
  Paths paths = Paths::under(tmp.path());
  auto lock = acquire_instance_lock(paths);
  ASSERT_TRUE(lock.ok());
  // The write end closes when the child execs, which the parent sees as
  // the end of the pipe: until then the child still shares our descriptor.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A program that outlives its parent's hold on the lock.
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char c;
  EXPECT_EQ(::read(exec_seen[0], &c, 1), 0);
  ::close(exec_seen[0]);
  lock->release();
  auto again = acquire_instance_lock(paths);
  EXPECT_TRUE(again.ok()) << "the exec'd child kept the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vorlen
