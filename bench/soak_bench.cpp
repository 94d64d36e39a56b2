// A soak run of the whole program: the real program without a window on a
// fresh data folder, its agents on the rehearsal model, and ten local
// clients on its bridge that each, again and again, say something to the
// Mayor, read the snapshot, read the Mayor's chat and search. Every minute
// the program's resident memory (VmRSS) and the size of its database are
// printed; at the end the growth from the third minute on, which must stay
// within 20 MB.
//
//   soak_bench [program]     (default: the program built beside it)
//   SOAK_MINUTES=10 SOAK_CLIENTS=10 SOAK_PAUSE_MS=0 SOAK_KEEP=1 (keeps the data folder)
//   SOAK_BUDGET=0.05 (the day's allowance, $5 unless given)
//
// Not a test: it runs for minutes and its figures depend on the machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/ws_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorlen::Json;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

using vorlen::fakes::free_port;

// A figure of /proc/<pid>/status ("VmRSS", "RssAnon", "Threads", ...): in
// MB for sizes (given there in kB), as it stands for counts; -1 when the
// process is gone.
double status_figure(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    double v = std::strtod(line.c_str() + name.size() + 1, nullptr);
    return line.find("kB") != std::string::npos ? v / 1024.0 : v;
  }
  return -1;
}

double rss_mb(pid_t pid) { return status_figure(pid, "VmRSS"); }

double file_mb(const fs::path& p) {
  std::error_code ec;
  double total = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto n = fs::file_size(p.string() + suffix, ec);
    if (!ec) total += static_cast<double>(n);
  }
  return total / (1024.0 * 1024.0);
}

struct Counts {
  std::atomic<long> calls{0};
  std::atomic<long> failed{0};
  std::atomic<long> says{0};
};

// One client: the four operations in turn until `stop`.
void client(int n, std::uint16_t port, const std::atomic<bool>& stop, Counts& counts,
            std::chrono::milliseconds pause) {
  auto ws = vorlen::fakes::WsClient::connect(port);
  if (!ws || !ws->read(std::chrono::seconds(10))) {
    std::fprintf(stderr, "client %d could not connect\n", n);
    counts.failed++;
    return;
  }
  int id = 0;
  auto call = [&](const Json& req) {
    int mine = ++id;
    ws->send_text(vorlen::json_text(Json{{"id", mine}, {"req", req}}));
    for (;;) {
      auto text = ws->read(std::chrono::seconds(60));
      if (!text) {
        counts.failed++;
        return;
      }
      auto frame = vorlen::try_parse_json(*text);
      if (!frame || !frame->is_object() || frame->value("id", Json()) != Json(mine)) continue;
      counts.calls++;
      if (!frame->contains("ok")) counts.failed++;
      return;
    }
  };
  for (long k = 0; !stop.load(); ++k) {
    call(Json{{"op", "say"},
              {"text", "client " + std::to_string(n) + ", note " + std::to_string(k) +
                           ": the mill wheel needs oiling before the rain"}});
    counts.says++;
    call(Json{{"op", "snapshot"}});
    call(Json{{"op", "chat"}, {"agent_id", 1}});
    call(Json{{"op", "search"}, {"query", k % 2 == 0 ? "mill wheel" : "rain"}});
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 1 ? argv[1] : VORLEN_PROGRAM;
  const long minutes = env_number("SOAK_MINUTES", 10);
  const long clients = env_number("SOAK_CLIENTS", 10);
  const auto pause = std::chrono::milliseconds(env_number("SOAK_PAUSE_MS", 0));

  char tmpl[] = "/tmp/dunmir-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path work(tmpl);
  fs::path home = work / "Vorlen";
  fs::create_directories(home);
  std::uint16_t port = free_port();
  {
    std::ofstream settings(home / "settings.toml");
    // SOAK_BUDGET: the day's allowance in dollars, to reach its end sooner.
    if (const char* budget = std::getenv("SOAK_BUDGET"))
      settings << "daily_budget = " << budget << "\n";
    settings << "[phone]\nport = " << port << "\n";
  }

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<std::string> env = {
        "VORLEN_HOME=" + home.string(),      "HOME=" + work.string(),
        "PATH=/usr/local/bin:/usr/bin:/bin", "VORLEN_BIND=127.0.0.1",
        "VORLEN_STARTER_MODEL=rehearsal",    "XDG_STATE_HOME=" + (work / "state").string()};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* args[] = {program.data(), nullptr};
    ::execve(program.c_str(), args, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The address line (a profiler started in the program's place may print
  // lines of its own first).
  std::string first;
  auto until = Clock::now() + std::chrono::seconds(60);
  auto has_address = [&] {
    auto at = first.find("http://127.0.0.1:");
    return at != std::string::npos && first.find('\n', at) != std::string::npos;
  };
  while (!has_address() && Clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    first.append(buf, static_cast<std::size_t>(n));
  }
  if (!has_address()) {
    std::fprintf(stderr, "the program printed no address\n");
    ::kill(pid, SIGKILL);
    return 1;
  }

  Counts counts;
  std::printf("soak: %ld clients, %ld minutes, program %s (pid %d)\n", clients, minutes,
              program.c_str(), pid);
  std::printf("minute  RSS (MB)  of it anonymous  threads  database (MB)  calls  says  failed\n");
  auto line = [&](long minute, double rss) {
    std::printf("%6ld  %8.1f  %15.1f  %7.0f  %13.1f  %5ld  %4ld  %6ld\n", minute, rss,
                status_figure(pid, "RssAnon"), status_figure(pid, "Threads"),
                file_mb(home / "vorlen.sqlite"), counts.calls.load(), counts.says.load(),
                counts.failed.load());
    std::fflush(stdout);
  };

  std::atomic<bool> stop{false};
  line(0, rss_mb(pid));
  std::vector<std::thread> threads;
  for (long i = 0; i < clients; ++i) {
    threads.emplace_back(client, static_cast<int>(i + 1), port, std::cref(stop), std::ref(counts),
                         pause);
  }
  std::vector<double> rss{rss_mb(pid)};
  auto start = Clock::now();
  for (long m = 1; m <= minutes; ++m) {
    std::this_thread::sleep_until(start + std::chrono::minutes(m));
    double now = rss_mb(pid);
    if (now < 0) {
      std::fprintf(stderr, "the program ended during the run\n");
      break;
    }
    rss.push_back(now);
    line(m, now);
  }
  stop = true;
  for (auto& t : threads) t.join();

  int rc = 0;
  if (rss.size() > 3 && static_cast<long>(rss.size()) == minutes + 1) {
    double growth = rss.back() - rss[3];
    std::printf("growth from minute 3 to minute %ld: %.1f MB (%s)\n", minutes, growth,
                growth <= 20.0 ? "level" : "still growing");
    if (growth > 20.0) rc = 2;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) ::usleep(100000);
  if (std::getenv("SOAK_KEEP")) {
    std::printf("data folder kept: %s\n", home.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return rc;
}
