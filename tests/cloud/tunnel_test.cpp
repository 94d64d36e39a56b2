// The phone tunnel with a stand-in `cloudflared`: its command line and
// environment, its log, the delays between restarts (on an injected clock),
// stopping it, the program's exit, and leftovers of an earlier run found in
// a process listing.
#include "core/cloud/tunnel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/platform/files.h"
#include "core/state/state.h"
#include "tests/base/eventually.h"
#include "tests/cloud_backup/cloud_fixture.h"
#include "tests/fakes/cloudflared_standin.h"

namespace vorlen::cloud {
namespace {

namespace fs = std::filesystem;
using backup::testing::DataFolder;
using backup::testing::fresh_folder;
using backup::testing::read_bytes;
using backup::testing::write_bytes;
using fakes::CloudflaredStandin;
using fakes::process_alive;
using test_support::eventually;

// The lines a supervisor says, kept for the test.
struct Said {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) {
      std::lock_guard hold(mutex);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard hold(mutex);
    return lines;
  }
};

TEST(Tunnel, ProcessLines) {
  struct Case {
    std::string line;
    bool read;
    std::uint32_t pid = 0, ppid = 0;
    std::string command;
  };
  const Case cases[] = {
      {"  812     1 /usr/bin/cloudflared tunnel run", true, 812, 1,
       "/usr/bin/cloudflared tunnel run"},
      {"812 1 cmd   ", true, 812, 1, "cmd"},
      {"+812\t+1\tcmd with  two blanks", true, 812, 1, "cmd with  two blanks"},
      {"4294967295 1 x", true, 4294967295u, 1, "x"},
      {"4294967296 1 x", false},
      {"abc 1 x", false},
      {"12 -1 x", false},
      {"12 1", false},
      {"12 1   ", false},
      {"", false},
      {"\u00a012\u00a01\u00a0cmd", true, 12, 1, "cmd"},
  };
  for (const Case& c : cases) {
    auto p = parse_process_line(c.line);
    ASSERT_EQ(p.has_value(), c.read) << c.line;
    if (!p) continue;
    EXPECT_EQ(p->pid, c.pid) << c.line;
    EXPECT_EQ(p->ppid, c.ppid) << c.line;
    EXPECT_EQ(p->command, c.command) << c.line;
  }
}

TEST(Tunnel, FindsTheClient) {
  fs::path dir = fresh_folder("find");
  write_bytes(dir / "beside" / "cloudflared", "#!/bin/sh\n");
  write_bytes(dir / "on-path" / "cloudflared", "#!/bin/sh\n");
  fs::create_directories(dir / "folder-named" / "cloudflared");
  const std::string path = (dir / "folder-named").string() + ":" + (dir / "on-path").string();
  struct Case {
    const char* name;
    FindPlaces places;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"beside the program first", {dir / "beside", path}, dir / "beside" / "cloudflared"},
      {"a folder of that name is passed over",
       {dir / "nothing", path},
       dir / "on-path" / "cloudflared"},
      {"no PATH", {dir / "nothing", std::nullopt}, std::nullopt},
      {"nowhere", {std::nullopt, (dir / "nothing").string()}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_cloudflared(c.places), c.found) << c.name;
  // An empty entry is the working folder.
  fs::path old = fs::current_path();
  fs::current_path(dir / "on-path");
  EXPECT_EQ(find_cloudflared({std::nullopt, "::"}), fs::path("cloudflared"));
  fs::current_path(old);
}

// A `ps` that prints the given listing and a `kill` that records what it was
// asked, as scripts in `dir`.
StrayPrograms fake_listing(const fs::path& dir, const std::string& listing) {
  write_bytes(dir / "listing.txt", listing);
  write_bytes(dir / "ps", "#!/bin/sh\ncat \"" + (dir / "listing.txt").string() + "\"\n");
  write_bytes(dir / "kill",
              "#!/bin/sh\necho \"$@\" >> \"" + (dir / "killed.txt").string() + "\"\n");
  fs::permissions(dir / "ps", fs::perms(0755));
  fs::permissions(dir / "kill", fs::perms(0755));
  return {(dir / "ps").string(), (dir / "kill").string()};
}

TEST(Tunnel, StopsLeftovers) {
  fs::path dir = fresh_folder("strays");
  fs::path client = "/opt/x/cloudflared";
  fs::path bundled = "/Applications/Dunmir.app/Contents/MacOS/cloudflared";
  fs::path pid_file = "/data/tunnel.pid";
  const std::string current = tunnel_command_line(client, pid_file);
  EXPECT_EQ(current, "/opt/x/cloudflared tunnel --no-autoupdate --pidfile /data/tunnel.pid run");
  const std::string listing =
      "    1     0 /sbin/init\n"
      "  101     1 " +
      current +
      "\n"  // a leftover
      "  102   555 " +
      current +
      "\n"  // supervised by a live parent
      "  103     1 /opt/x/cloudflared tunnel  --no-autoupdate --pidfile /data/tunnel.pid run\n"
      "  104     1 /opt/x/cloudflared tunnel --no-autoupdate run\n"  // older form, not bundled
      "  105     1    " +
      current +
      "   \r\n"  // blanks around the command
      "  x06     1 " +
      current +
      "\n"
      "  107 " +
      current + "\n";
  StrayPrograms programs = fake_listing(dir, listing);
  EXPECT_EQ(stop_stray_tunnels(client, pid_file, programs), 2u);
  EXPECT_EQ(read_bytes(dir / "killed.txt"), "-TERM 101\n-TERM 105\n");

  fs::remove(dir / "killed.txt");
  programs = fake_listing(dir, "  201     1 " + bundled.string() + " tunnel --no-autoupdate run\n");
  EXPECT_EQ(stop_stray_tunnels(bundled, pid_file, programs), 1u);
  EXPECT_EQ(read_bytes(dir / "killed.txt"), "-TERM 201\n");

  EXPECT_EQ(stop_stray_tunnels(client, pid_file, {(dir / "no-ps").string(), "/bin/true"}), 0u);
}

// A world on an injected clock: each wait is recorded and passes at once;
// each run of the client lasts what `run_lengths` says.
struct FakeClock {
  std::vector<std::chrono::seconds> run_lengths;
  std::vector<std::chrono::seconds> waits;
  std::size_t max_waits = 7;
  std::chrono::steady_clock::time_point t{};
  int calls = 0;

  TunnelWorld world(const CloudflaredStandin& standin, const fs::path& logs, Said& said) {
    TunnelWorld w;
    fs::path program = standin.program();
    w.find = [program] { return std::optional<fs::path>(program); };
    w.log_folder = logs;
    w.say = said.sink();
    // The supervisor asks the time once after each start and once after
    // each end of a run.
    w.now = [this] {
      if (calls++ % 2 == 1) {
        std::size_t run = std::size_t(calls / 2) - 1;
        if (run < run_lengths.size()) t += run_lengths[run];
      }
      return t;
    };
    w.wait = [this](std::chrono::seconds d, const CancelToken&) {
      waits.push_back(d);
      t += d;
      return waits.size() < max_waits;
    };
    return w;
  }
};

TEST(Tunnel, RestartsWithGrowingDelays) {
  fs::path dir = fresh_folder("restarts");
  CloudflaredStandin standin(dir / "bin");
  standin.behave("3");
  Said said;
  FakeClock clock;
  run_tunnel(dir / "tunnel.pid", "tok-1", CancelToken(), clock.world(standin, dir / "logs", said));
  using S = std::chrono::seconds;
  EXPECT_EQ(clock.waits, (std::vector<S>{S(2), S(4), S(8), S(16), S(32), S(60), S(60)}));
  auto calls = standin.calls();
  ASSERT_EQ(calls.size(), 7u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.token, "tok-1");
    EXPECT_EQ(c.args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "--pidfile",
                                                (dir / "tunnel.pid").string(), "run"}));
  }
  EXPECT_EQ(tunnel_child_pid.load(), 0u);
  EXPECT_TRUE(said.all().empty());
  // The client's output, appended; the log private in a private folder.
  std::string log = read_bytes(dir / "logs" / "tunnel.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7);
  EXPECT_NE(log.find(fakes::kStandinLine), std::string::npos);
  EXPECT_EQ(log.find("tok-1"), std::string::npos);
  EXPECT_EQ(*file_mode(dir / "logs" / "tunnel.log"), 0600u);
  EXPECT_EQ(*file_mode(dir / "logs"), 0700u);
}

TEST(Tunnel, APipeInTheLogsPlaceIsNeverWaitedOn) {
  fs::path dir = fresh_folder("log-pipe");
  CloudflaredStandin standin(dir / "bin");
  standin.behave("3");
  Said said;
  FakeClock clock;
  clock.max_waits = 1;
  fs::create_directories(dir / "logs");
  const fs::path log = dir / "logs" / "tunnel.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto world = clock.world(standin, dir / "logs", said);
  auto run = std::async(std::launch::async,
                        [&] { run_tunnel(dir / "tunnel.pid", "tok-1", CancelToken(), world); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the tunnel waits on a pipe";
    // A reader comes and goes, and the open waiting for one ends.
    while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  run.get();
  // The client still ran, its output going nowhere; the pipe stays.
  EXPECT_EQ(standin.calls().size(), 1u);
  EXPECT_TRUE(fs::is_fifo(log));
}

TEST(Tunnel, ALongRunStartsTheDelaysAgain) {
  using S = std::chrono::seconds;
  struct Case {
    std::vector<S> runs;
    std::vector<S> waits;
  };
  const Case cases[] = {
      {{S(0), S(0), S(0), S(61), S(0)}, {S(2), S(4), S(8), S(2), S(4)}},
      {{S(0), S(0), S(0), S(60), S(0)}, {S(2), S(4), S(8), S(16), S(32)}},
      {{S(100), S(100), S(0)}, {S(2), S(2), S(4)}},
  };
  for (const Case& c : cases) {
    fs::path dir = fresh_folder("long-run");
    CloudflaredStandin standin(dir / "bin");
    Said said;
    FakeClock clock;
    clock.run_lengths = c.runs;
    clock.max_waits = c.waits.size();
    run_tunnel(dir / "tunnel.pid", "t", CancelToken(), clock.world(standin, dir / "logs", said));
    EXPECT_EQ(clock.waits, c.waits);
  }
}

TEST(Tunnel, WithoutClientOrLog) {
  fs::path dir = fresh_folder("missing");
  Said said;
  TunnelWorld world;
  world.find = [] { return std::optional<fs::path>(); };
  world.say = said.sink();
  run_tunnel(dir / "tunnel.pid", "t", CancelToken(), world);
  EXPECT_EQ(said.all(), std::vector<std::string>{"[tunnel] cloudflared not found"});
  EXPECT_EQ(tunnel_child_pid.load(), 0u);

  // A log folder that is a file: the client starts all the same.
  CloudflaredStandin standin(dir / "bin");
  write_bytes(dir / "not-a-folder", "x");
  FakeClock clock;
  clock.max_waits = 1;
  run_tunnel(dir / "tunnel.pid", "t", CancelToken(),
             clock.world(standin, dir / "not-a-folder", said));
  EXPECT_EQ(standin.calls().size(), 1u);
}

// A settlement whose settings hold a tunnel token (or none).
struct TunnelSetup {
  explicit TunnelSetup(const std::string& token) {
    write_bytes(data.paths().settings_path,
                cloud_backup::testing::cloud_settings("https://cloud.dunmir.invalid",
                                                      "tunnel_token = \"" + token + "\"\n"));
    data.open_state();
  }
  TunnelWorld world() {
    TunnelWorld w;
    fs::path program = standin.program();
    w.find = [program] { return std::optional<fs::path>(program); };
    w.log_folder = data.dir() / "logs";
    w.say = said.sink();
    w.stray = programs;
    return w;
  }
  DataFolder data;
  CloudflaredStandin standin{data.dir() / "bin"};
  Said said;
  StrayPrograms programs{"/nonexistent/ps", "/nonexistent/kill"};
};

TEST(Tunnel, StartStopAndExit) {
  TunnelSetup setup("tok-live");
  setup.standin.behave("stay");
  start_tunnel(setup.data.state(), setup.world());
  ASSERT_TRUE(eventually([&] { return tunnel_child_pid.load() != 0; }));
  ASSERT_TRUE(eventually([&] { return setup.standin.calls().size() == 1; }));
  auto first = setup.standin.calls();
  EXPECT_EQ(first[0].token, "tok-live");
  // The id kept is the client's group's: the guard that leads it ends it
  // with the program.
  EXPECT_EQ(tunnel_child_pid.load(), std::uint32_t(::getpgid(first[0].pid)));

  // A second start leaves one supervisor: the first child goes, and the id
  // stays the new child's.
  start_tunnel(setup.data.state(), setup.world());
  ASSERT_TRUE(eventually([&] { return setup.standin.calls().size() == 2; }));
  int second = setup.standin.calls()[1].pid;
  const auto second_group = std::uint32_t(::getpgid(second));
  ASSERT_TRUE(eventually([&] { return !process_alive(first[0].pid); }));
  ASSERT_TRUE(eventually([&] { return tunnel_child_pid.load() == second_group; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tunnel_child_pid.load(), second_group);

  cancel_tunnel(setup.data.state());
  ASSERT_TRUE(eventually([&] { return !process_alive(second); }));
  ASSERT_TRUE(eventually([&] { return tunnel_child_pid.load() == 0; }));
  EXPECT_EQ(setup.standin.calls().size(), 2u);

  // The program's exit: the child's whole group goes.
  start_tunnel(setup.data.state(), setup.world());
  ASSERT_TRUE(eventually([&] { return setup.standin.calls().size() == 3; }));
  int third = setup.standin.calls()[2].pid;
  ASSERT_TRUE(
      eventually([&] { return tunnel_child_pid.load() == std::uint32_t(::getpgid(third)); }));
  cancel_tunnel(setup.data.state());
  kill_tunnel_tree();
  EXPECT_TRUE(eventually([&] { return !process_alive(third); }));
  EXPECT_TRUE(setup.said.all().empty());
}

// The program killed outright (SIGKILL: no exit of its own runs) while the
// tunnel runs: the client goes with it, rather than holding the tunnel's
// token with nobody watching until the next start stops it. The killed
// process is a forked copy of the test that runs the supervisor.
TEST(Tunnel, TheClientEndsWhenTheProgramIsKilled) {
  fs::path dir = fresh_folder("killed");
  CloudflaredStandin standin(dir / "bin");
  standin.behave("stay");
  TunnelWorld world;
  world.find = [program = standin.program()] { return std::optional<fs::path>(program); };
  world.log_folder = dir / "logs";
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    CancelToken cancel;
    run_tunnel(dir / "tunnel.pid", "tok-killed", cancel, world);
    ::_exit(0);
  }
  const bool started = eventually([&] { return standin.calls().size() == 1; });
  ::kill(program, SIGKILL);
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_TRUE(started);
  const int client = standin.calls()[0].pid;
  EXPECT_TRUE(eventually([&] { return !process_alive(client); })) << "the client outlived it";
  if (process_alive(client)) ::kill(client, SIGKILL);
}

TEST(Tunnel, NoTokenStartsNothing) {
  TunnelSetup setup("");
  start_tunnel(setup.data.state(), setup.world());
  EXPECT_TRUE(setup.standin.calls().empty());
  EXPECT_FALSE(setup.data.state().tunnel_cancel.lock()->has_value());
}

TEST(Tunnel, ReportsLeftoversOfAnEarlierRun) {
  TunnelSetup setup("tok");
  fs::path pid_file = setup.data.dir() / "tunnel.pid";
  std::string leftover = tunnel_command_line(setup.standin.program(), pid_file);
  setup.programs = fake_listing(setup.data.dir(), "  4242     1 " + leftover + "\n");
  setup.standin.behave("stay");
  start_tunnel(setup.data.state(), setup.world());
  ASSERT_TRUE(eventually([&] { return tunnel_child_pid.load() != 0; }));
  EXPECT_EQ(setup.said.all(),
            std::vector<std::string>{"[tunnel] stopped 1 left over from an earlier run"});
  EXPECT_EQ(read_bytes(setup.data.dir() / "killed.txt"), "-TERM 4242\n");
  cancel_tunnel(setup.data.state());
  EXPECT_TRUE(eventually([&] { return tunnel_child_pid.load() == 0; }));
}

// The process listing is a program that may hang (a process stuck in the
// kernel holds up reading its command line): the start goes on without it,
// and the leftovers it names are stopped once it answers.
TEST(Tunnel, TheStartDoesNotWaitForTheProcessListing) {
  TunnelSetup setup("tok");
  const fs::path dir = setup.data.dir();
  std::string leftover = tunnel_command_line(setup.standin.program(), dir / "tunnel.pid");
  setup.programs = fake_listing(dir, "  4242     1 " + leftover + "\n");
  write_bytes(dir / "ps", "#!/bin/sh\nwhile [ ! -e \"" + (dir / "released").string() +
                              "\" ]; do sleep 0.02; done\ncat \"" +
                              (dir / "listing.txt").string() + "\"\n");
  setup.standin.behave("stay");
  start_tunnel(setup.data.state(), setup.world());
  // Back from the start while the listing still waits: only now may it answer.
  write_bytes(dir / "released", "");
  ASSERT_TRUE(eventually([&] { return tunnel_child_pid.load() != 0; }));
  EXPECT_EQ(setup.said.all(),
            std::vector<std::string>{"[tunnel] stopped 1 left over from an earlier run"});
  EXPECT_EQ(read_bytes(dir / "killed.txt"), "-TERM 4242\n");
  cancel_tunnel(setup.data.state());
  EXPECT_TRUE(eventually([&] { return tunnel_child_pid.load() == 0; }));
}

}  // namespace
}  // namespace vorlen::cloud
