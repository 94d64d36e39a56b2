// Strangers that open connections to the local servers and never finish a
// request, end to end: what they cost the program and whether a page or a
// run still gets in beside them.
//
//   BM_Bridge/held/30000      the real program (the built `dunmir`, without
//                             a window, on a fresh data folder, with the
//                             descriptor limit the machine gives it). First
//                             at rest: its processor share over
//                             BENCH_IDLE_S (5) seconds and its open
//                             descriptors. Then 30,000 connections to its
//                             bridge from 127.0.0.2 to 127.0.0.5, each
//                             having sent `GET / HTTP/1.1\r\nHost: x\r\n`
//                             and nothing more, held open whatever the
//                             program does with them; over BENCH_WINDOW_S
//                             (12, past the program's 10 s for a request)
//                             seconds its processor share (`held_sys_pct`:
//                             the kernel's part of it) and descriptors
//                             (the peak from the first stranger on, and at
//                             the end). A new local page signs in over
//                             WebSocket and has `projects` answered once
//                             all the strangers are in and again at the
//                             window's end (`page_*_ms`, from connecting to
//                             the answer, tries included). `tcp_table_*`:
//                             the machine's IPv4 TCP table then (its size,
//                             the time to read it), which the bridge reads
//                             to tell a local page's owner.
//   BM_Bridge/reopened/30000  the same, but the strangers reopen every
//                             connection the program closes, as fast as
//                             they can, for the window (at most
//                             BENCH_MAX_REOPENS, 3,000,000, reopens).
//                             BENCH_PROGRAM starts another build of the
//                             program in its place.
//   BM_Line/<kind>            the lines' rule alone, in this process: a
//                             line of 256 places, a phone's among them,
//                             and a stranger entering one more at a time,
//                             each pushing out one of its own; the time per
//                             newcomer. The stranger is one IPv4 address
//                             (0), a new address of one IPv4 /24 each time
//                             (1), a new address of one IPv6 /64 (2), a new
//                             /64 of one /56 (3), a new /56 of one /48 (4).
//   BM_Mcp/1000               the MCP endpoint in this process, on a
//                             settlement opened as the program opens it,
//                             beside 1,000 connections that each sent
//                             `POST /mcp HTTP/1.1\r\nHost: x\r\n`: a
//                             registered run's `tools/list` with its token
//                             on a new connection, right after they are in
//                             and then BENCH_MCP_ASKS (20) times over two
//                             seconds (`alone_ms`: the same before them).
//
// The goals, printed after the table: at most 5,000 descriptors and a
// quarter of a core while the 30,000 are held, a new page's `projects`
// answered within 5 s; the run's request answered within 5 s beside the
// 1,000. This process raises its own descriptor limit to hold the
// strangers (root may raise the hard limit too, where it is let); where the
// limit can't hold them all they are spread over child processes, each
// holding what its limit allows. The program is given back the limit this
// process started with. Every connection goes to 127.0.0.1, and every loop
// stops by itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/claude_code/mcp.h"
#include "core/db/sessions.h"
#include "core/http/pending_line.h"
#include "core/state/state.h"
#include "core/tools/catalog.h"
#include "desktop/open.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/ws_client.h"

using namespace vorlen;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kMostDescriptors = 5000;
constexpr double kMostCoreShare = 0.25;
constexpr double kPageWithinMs = 5000;
constexpr double kRunWithinMs = 5000;
// The strangers' own addresses: several, as strangers from more than one
// place would come.
const char* const kSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "half_open_bench: %s\n", what.c_str());
  std::abort();
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::max(1L, std::strtol(v, nullptr, 10));
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The descriptor limit this process was given, before it raised its own.
rlimit& given_limit() {
  static rlimit l{};
  return l;
}

// What the table's rows found, held for the verdicts after it.
std::vector<std::string>& verdicts() {
  static std::vector<std::string> v;
  return v;
}

void judge(const std::string& row, const std::string& what, double figure, double goal,
           const char* unit) {
  char line[256];
  std::snprintf(line, sizeof line, "%-26s %-34s %10.1f %-5s goal <= %-8.0f %s", row.c_str(),
                what.c_str(), figure, unit, goal, figure >= 0 && figure <= goal ? "met" : "MISSED");
  verdicts().push_back(line);
}

using fakes::free_port;

// A connection from `from` to 127.0.0.1:`port` that has sent `partial`;
// -1 when it did not connect within a second. Like `fakes::connect_from`,
// but a full accept line (whose dropped handshakes are retried only after
// a second) can't hold the strangers' loop for minutes, and the source port
// is chosen at connect, where the whole four-tuple is known.
int stranger(const char* from, std::uint16_t port, const std::string& partial) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
  if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ok = errno == EINPROGRESS;
    if (ok) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
  }
  if (ok) (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the bench asks a holder of strangers, and what it answers.
struct Command {
  char op = 0;  // 'o' open, 'r' reopen, 'k' count the kept
  long ms = 0;
  long most = 0;
};
struct Report {
  std::size_t size = 0;  // connections open
  std::size_t failed = 0;
  std::size_t kept = 0;
  long reopened = 0;
};

// Strangers' connections, spread over the source addresses and held until
// they go; `reopen_closed` closes those the server has closed and opens as
// many new ones.
class Strangers {
 public:
  Strangers(std::uint16_t port, std::string partial, std::size_t first_source = 0)
      : port_(port), partial_(std::move(partial)), next_(first_source) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) fail("no epoll");
  }
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;
  ~Strangers() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(ep_);
  }

  // Opens `n`, giving up at `until`; how many connected.
  std::size_t open(std::size_t n, Clock::time_point until) {
    std::size_t got = 0;
    for (std::size_t i = 0; i < n && Clock::now() < until; ++i) got += add() ? 1 : 0;
    return got;
  }

  // Closes and reopens the connections the server closed, until `until`
  // or `most` reopens; how many were reopened.
  long reopen_closed(Clock::time_point until, long most) {
    long reopened = 0;
    std::vector<epoll_event> ready(1024);
    while (Clock::now() < until && reopened < most) {
      int n = ::epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), 50);
      for (int i = 0; i < n && reopened < most; ++i) {
        std::size_t slot = ready[static_cast<std::size_t>(i)].data.u64;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fds_[slot], nullptr);
        ::close(fds_[slot]);
        fds_[slot] = -1;
        free_.push_back(slot);
        if (add()) ++reopened;
      }
    }
    return reopened;
  }

  std::size_t size() const { return fds_.size() - free_.size(); }
  long failed() const { return failed_; }

  // How many the server has not closed.
  std::size_t kept() const {
    std::vector<pollfd> p;
    for (int fd : fds_) {
      if (fd >= 0) p.push_back(pollfd{fd, POLLRDHUP, 0});
    }
    if (::poll(p.data(), p.size(), 0) < 0) return 0;
    return static_cast<std::size_t>(std::count_if(p.begin(), p.end(), [](const pollfd& q) {
      return (q.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    }));
  }

 private:
  bool add() {
    int fd = stranger(kSources[next_++ % std::size(kSources)], port_, partial_);
    if (fd < 0) {
      ++failed_;
      return false;
    }
    std::size_t slot = fds_.size();
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
      fds_[slot] = fd;
    } else {
      fds_.push_back(fd);
    }
    epoll_event e{};
    e.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    e.data.u64 = slot;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    return true;
  }

  std::uint16_t port_;
  std::string partial_;
  std::size_t next_ = 0;
  int ep_ = -1;
  std::vector<int> fds_;
  std::vector<std::size_t> free_;
  long failed_ = 0;
};

// Strangers held by child processes of this one, as many as its own
// descriptor limit calls for: a process holds only as many as its limit
// allows, and not every machine lets even root raise the hard limit. Each
// child opens its share on `open`, reopens what the server closes on
// `reopen`, and closes them all when it goes (or this process does).
class HeldStrangers {
 public:
  HeldStrangers(std::uint16_t port, const std::string& partial, std::size_t count) {
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    const std::size_t each = l.rlim_cur > 1024 ? static_cast<std::size_t>(l.rlim_cur) - 512 : 512;
    const std::size_t holders = (count + each - 1) / each;
    for (std::size_t h = 0; h < holders; ++h) {
      const std::size_t share = count / holders + (h < count % holders ? 1 : 0);
      int cmd[2], res[2];
      if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(res, O_CLOEXEC) != 0) fail("no pipe");
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::alarm(900);  // whatever happens, a holder goes within a quarter of an hour
        ::close(cmd[1]);
        ::close(res[0]);
        // The holders before it end when their command pipes close, which
        // they would not while this one kept the other ends.
        for (const Holder& before : holders_) {
          ::close(before.cmd);
          ::close(before.res);
        }
        hold(cmd[0], res[1], port, partial, share, h);
        ::_exit(0);
      }
      ::close(cmd[0]);
      ::close(res[1]);
      holders_.push_back(Holder{pid, cmd[1], res[0]});
    }
  }
  HeldStrangers(const HeldStrangers&) = delete;
  HeldStrangers& operator=(const HeldStrangers&) = delete;
  ~HeldStrangers() {
    for (Holder& h : holders_) {
      ::close(h.cmd);  // the holder's next read ends, and it with it
      ::close(h.res);
      ::waitpid(h.pid, nullptr, 0);
    }
  }

  // Every holder opens its share; the sum of their reports.
  Report open() { return ask(Command{'o', 0, 0}, std::chrono::seconds(150)); }
  // Reopens what the server closes, for `window` or `most` reopens in all.
  Report reopen(std::chrono::milliseconds window, long most) {
    return ask(Command{'r', window.count(), most / static_cast<long>(holders_.size())},
               window + std::chrono::seconds(30));
  }
  // How many the server has not closed (`kept`), and how many are open.
  Report kept_report() { return ask(Command{'k', 0, 0}, std::chrono::seconds(30)); }
  std::size_t holders() const { return holders_.size(); }

 private:
  struct Holder {
    pid_t pid;
    int cmd;
    int res;
  };
  std::vector<Holder> holders_;

  Report ask(Command c, std::chrono::milliseconds limit) {
    for (Holder& h : holders_) {
      if (::write(h.cmd, &c, sizeof c) != sizeof c) fail("a holder went");
    }
    Report sum;
    auto until = Clock::now() + limit;
    for (Holder& h : holders_) {
      Report r;
      pollfd p{h.res, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1 ||
          ::read(h.res, &r, sizeof r) != sizeof r) {
        fail("a holder did not report");
      }
      sum.size += r.size;
      sum.failed += r.failed;
      sum.kept += r.kept;
      sum.reopened += r.reopened;
    }
    return sum;
  }

  // A holder's life: its strangers, from its share of the addresses.
  static void hold(int cmd, int res, std::uint16_t port, const std::string& partial,
                   std::size_t share, std::size_t first_source) {
    Strangers s(port, partial, first_source);
    for (Command c; ::read(cmd, &c, sizeof c) == sizeof c;) {
      Report r;
      if (c.op == 'o') s.open(share, Clock::now() + std::chrono::seconds(120));
      if (c.op == 'r') {
        r.reopened = s.reopen_closed(Clock::now() + std::chrono::milliseconds(c.ms), c.most);
      }
      if (c.op == 'k') r.kept = s.kept();
      r.size = s.size();
      r.failed = static_cast<std::size_t>(s.failed());
      if (::write(res, &r, sizeof r) != sizeof r) return;
    }
  }
};

// The largest count of a process's open descriptors, sampled every 20 ms
// while it lives.
class DescriptorPeak {
 public:
  explicit DescriptorPeak(int pid) : pid_(pid) {
    watcher_ = std::thread([this] {
      while (!stop_.load()) {
        peak_.store(std::max(peak_.load(), fakes::open_descriptors(pid_)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~DescriptorPeak() {
    stop_.store(true);
    watcher_.join();
  }
  long peak() const { return std::max(peak_.load(), fakes::open_descriptors(pid_)); }

 private:
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread watcher_;
};

// The processor time `pid` has spent in the kernel, in seconds (the 15th
// field of its stat); -1 when it can't be read.
double system_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long stime = 0;
  if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %lu",
                  &stime) != 1) {
    return -1;
  }
  return static_cast<double>(stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The machine's IPv4 TCP table as the kernel lists it (a line for every
// socket, whoever's): its size in MB and the time to read it whole, in ms.
// The bridge reads it to tell whose a local connection is.
std::pair<double, double> tcp_table() {
  auto t0 = Clock::now();
  int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {-1, -1};
  std::vector<char> buf(64 * 1024);
  double bytes = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) bytes += static_cast<double>(n);
  ::close(fd);
  return {bytes / (1024 * 1024), ms_since(t0)};
}

// The program's share of one core over `window`.
double core_share(int pid, std::chrono::milliseconds window) {
  const double cpu = fakes::cpu_seconds(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  return (fakes::cpu_seconds(pid) - cpu) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The real program on a fresh data folder, its standard output on a pipe.
struct Program {
  fs::path work;
  std::uint16_t port = 0;
  pid_t pid = -1;

  Program() {
    char tmpl[] = "/tmp/dunmir-half-open-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("no data folder");
    work = tmpl;
    fs::path home = work / "Vorlen";
    fs::create_directories(home);
    port = free_port();
    std::ofstream(home / "settings.toml") << "[phone]\nport = " << port << "\n";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("no pipe");
    std::vector<std::string> env = {
        "VORLEN_HOME=" + home.string(),      "HOME=" + work.string(),
        "PATH=/usr/local/bin:/usr/bin:/bin", "VORLEN_BIND=127.0.0.1",
        "VORLEN_STARTER_MODEL=rehearsal",    "XDG_STATE_HOME=" + (work / "state").string()};
    // BENCH_PROGRAM: another build of the program, for a before and after.
    const char* program =
        std::getenv("BENCH_PROGRAM") ? std::getenv("BENCH_PROGRAM") : VORLEN_PROGRAM;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a bench that fails leaves no program behind
      // The limit the machine gives, not the one this process raised.
      if (::setrlimit(RLIMIT_NOFILE, &given_limit()) != 0) ::_exit(126);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(program), nullptr};
      ::execve(program, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    auto until = Clock::now() + std::chrono::seconds(60);
    while (text.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!text.starts_with("http://127.0.0.1:")) fail("the program printed no address: " + text);
  }
  ~Program() {
    ::kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) ::usleep(100000);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  // "Max open files" of /proc/<pid>/limits, the soft one.
  long descriptor_limit() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Max open files", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
    }
    return -1;
  }
};

// A new local page: from connecting to `projects` answered, in ms, trying
// again while it is not let in, for at most 30 s; -1 when it never was.
double page_ms(std::uint16_t port, int& tries) {
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    ++tries;
    auto ws = fakes::WsClient::connect(port);  // Host 127.0.0.1:<port>: a local page
    if (!ws) continue;
    auto hello = ws->read(std::chrono::seconds(10));
    if (!hello || hello->find("\"auth\":\"ok\"") == std::string::npos) continue;
    if (!ws->send_text(R"({"id":1,"req":{"op":"projects"}})")) continue;
    while (auto frame = ws->read(std::chrono::seconds(10))) {
      const std::string prefix = R"({"id":1,)";
      if (frame->rfind(prefix, 0) != 0) continue;  // an event
      if (frame->compare(prefix.size(), 5, R"("ok":)") == 0) return ms_since(t0);
      break;
    }
  }
  return -1;
}

void BM_Bridge(benchmark::State& state, bool reopen) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto idle = std::chrono::seconds(env_number("BENCH_IDLE_S", 5));
  const auto window = std::chrono::seconds(env_number("BENCH_WINDOW_S", 12));
  const long most_reopens = env_number("BENCH_MAX_REOPENS", 3'000'000);
  const std::string row =
      std::string("Bridge/") + (reopen ? "reopened/" : "held/") + std::to_string(count);
  for (auto _ : state) {
    Program p;
    int tries = 0;
    if (page_ms(p.port, tries) < 0) fail("the program served no page at rest");
    // Whatever its start left to do is done before it is measured at rest.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["idle_cpu_pct"] = 100 * core_share(p.pid, idle);
    state.counters["idle_fds"] = static_cast<double>(fakes::open_descriptors(p.pid));
    state.counters["nofile"] = static_cast<double>(p.descriptor_limit());

    HeldStrangers strangers(p.port, "GET / HTTP/1.1\r\nHost: x\r\n", count);
    DescriptorPeak fds(p.pid);
    const double cpu_before = fakes::cpu_seconds(p.pid);
    auto t0 = Clock::now();
    const Report opened = strangers.open();
    const double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["open_s"] = open_s;
    state.counters["open_cpu_pct"] = 100 * (fakes::cpu_seconds(p.pid) - cpu_before) / open_s;
    state.counters["strangers"] = static_cast<double>(opened.size);
    state.counters["holders"] = static_cast<double>(strangers.holders());

    // The window: the strangers held (or reopened) while a page comes
    // right away and another at the end.
    Report churned;
    auto window_start = Clock::now();
    const double cpu0 = fakes::cpu_seconds(p.pid);
    const double sys0 = system_seconds(p.pid);
    std::thread churn;
    if (reopen) churn = std::thread([&] { churned = strangers.reopen(window, most_reopens); });
    const auto table = tcp_table();
    int first_tries = 0;
    const double first = page_ms(p.port, first_tries);
    std::this_thread::sleep_until(window_start + window - std::chrono::seconds(1));
    // The share is of the window before the last page.
    const double cpu1 = fakes::cpu_seconds(p.pid);
    const double sys1 = system_seconds(p.pid);
    const double shared_s = std::chrono::duration<double>(Clock::now() - window_start).count();
    const double share = (cpu1 - cpu0) / shared_s;
    int end_tries = 0;
    const double end = page_ms(p.port, end_tries);
    if (churn.joinable()) churn.join();
    const double window_s = std::chrono::duration<double>(Clock::now() - window_start).count();

    state.counters["held_cpu_pct"] = 100 * share;
    // Of it, in the kernel (accepting and closing).
    state.counters["held_sys_pct"] = 100 * (sys1 - sys0) / shared_s;
    state.counters["fds_peak"] = static_cast<double>(fds.peak());
    state.counters["fds_end"] = static_cast<double>(fakes::open_descriptors(p.pid));
    const Report at_end = strangers.kept_report();
    state.counters["kept_open"] = static_cast<double>(at_end.kept);
    // Connects that did not complete within a second, reopens included.
    state.counters["not_connected"] = static_cast<double>(at_end.failed);
    state.counters["page_first_ms"] = first;
    state.counters["page_end_ms"] = end;
    state.counters["page_tries"] = first_tries + end_tries;
    state.counters["tcp_table_mb"] = table.first;
    state.counters["tcp_table_ms"] = table.second;
    if (reopen) {
      state.counters["reopens"] = static_cast<double>(churned.reopened);
      state.counters["reopens_per_s"] = static_cast<double>(churned.reopened) / window_s;
    }
    std::printf("%s: the program's descriptor limit %ld, as the machine gives it\n", row.c_str(),
                p.descriptor_limit());
    judge(row, "descriptors, peak", static_cast<double>(fds.peak()), kMostDescriptors, "");
    judge(row, "share of a core while held", 100 * share, 100 * kMostCoreShare, "%");
    judge(row, "new page's projects, slowest", first < 0 || end < 0 ? -1 : std::max(first, end),
          kPageWithinMs, "ms");
  }
}

// A settlement opened as the program opens it, its MCP endpoint, and a run
// registered for the Mayor with every tool group.
struct McpSide {
  fs::path root;
  std::shared_ptr<CoreState> core;
  std::unique_ptr<claude_code::McpRegistration> reg;
  std::uint16_t port = 0;

  McpSide() {
    root = fs::temp_directory_path() / ("dunmir-half-open-mcp-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                             "VORLEN_STARTER_MODEL", "VORLEN_TRACE", "VORLEN_STARTERS"}) {
      ::unsetenv(name);
    }
    auto opened = desktop::open_settlement(Paths::under(root));
    if (!opened) fail(opened.error().render());
    core = opened.take();
    claude_code::McpRun run;
    for (std::string_view g : tools::kToolGroups) run.tools.emplace_back(g);
    {
      auto db = core->lock_db();
      auto mayor = db->query_value<std::int64_t>(
          "SELECT id FROM agents WHERE is_mayor = 1 AND removed_at IS NULL LIMIT 1");
      if (!mayor) fail("the settlement has no Mayor");
      run.agent_id = *mayor;
      auto session = db::current_session(*db, run.agent_id);
      if (!session) fail(session.error().render());
      run.session_id = *session;
    }
    auto r = claude_code::register_mcp_run(claude_code::mcp_hub(*core), std::move(run));
    if (!r) fail(r.error().render());
    reg = r.take();
    auto p = claude_code::ensure_mcp_endpoint(core);
    if (!p) fail(p.error().render());
    port = *p;
  }
  ~McpSide() {
    reg.reset();
    core->clear_agent_slots();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The run's tools/list on a new connection: ms to the whole answer, and
  // its status (0 when none came within 10 s).
  std::pair<double, int> tools_list() {
    auto t0 = Clock::now();
    httplib::Client client("127.0.0.1", port);
    client.set_tcp_nodelay(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    auto res = client.Post("/mcp", {{"Authorization", "Bearer " + reg->token()}},
                           R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "application/json");
    double ms = ms_since(t0);
    if (!res) return {ms, 0};
    if (res->status == 200 && res->body.find(R"("tools":[)") == std::string::npos) return {ms, -1};
    return {ms, res->status};
  }
};

void BM_Mcp(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const long asks = env_number("BENCH_MCP_ASKS", 20);
  const std::string row = "Mcp/" + std::to_string(count);
  for (auto _ : state) {
    McpSide side;
    auto alone = side.tools_list();
    if (alone.second != 200) fail("tools/list answered " + std::to_string(alone.second));
    Strangers strangers(side.port, "POST /mcp HTTP/1.1\r\nHost: x\r\n");
    strangers.open(count, Clock::now() + std::chrono::seconds(60));
    auto first = side.tools_list();
    std::vector<double> ms{first.first};
    int worst_status = first.second;
    for (long i = 0; i < asks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000 / asks));
      auto a = side.tools_list();
      ms.push_back(a.first);
      if (a.second != 200) worst_status = a.second;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["strangers"] = static_cast<double>(strangers.size());
    state.counters["kept_open"] = static_cast<double>(strangers.kept());
    state.counters["alone_ms"] = alone.first;
    state.counters["first_ms"] = first.first;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["status"] = worst_status;
    judge(row, "run's tools/list, slowest", worst_status == 200 ? ms.back() : -1, kRunWithinMs,
          "ms");
  }
}

void BM_Line(benchmark::State& state) {
  using beast_server::Peer;
  const auto kind = state.range(0);
  auto ipv6 = [](std::uint64_t network, std::uint64_t host) {
    std::array<unsigned char, 16> b{};
    for (int i = 0; i < 8; ++i) b[7 - i] = static_cast<unsigned char>(network >> (8 * i));
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<unsigned char>(host >> (8 * i));
    return Peer::ipv6(b);
  };
  const std::uint64_t the_48 = 0x20010db800050000;  // 2001:db8:5::/48
  auto stranger = [&](std::uint64_t i) {
    switch (kind) {
      case 0: return Peer::ipv4(0xcb007101);               // 203.0.113.1
      case 1: return Peer::ipv4(0xcb007100 | (i & 0xff));  // 203.0.113.0/24
      case 2: return ipv6(the_48 | 0xab00, i + 1);
      case 3: return ipv6(the_48 | 0xab00 | (i & 0xff), 1);
      default: return ipv6(the_48 | ((i & 0xff) << 8), 1);
    }
  };
  beast_server::PendingLine line(256);
  std::size_t let_go = 0;
  auto count = [&let_go](std::uint64_t, std::function<void()>) { ++let_go; };
  line.enter(ipv6(0x20010db800010002, 7), count);  // the phone
  std::uint64_t i = 0;
  for (; i < 255; ++i) line.enter(stranger(i), count);
  for (auto _ : state) line.enter(stranger(i++), count);
  if (let_go + 256 != i + 1)
    fail("the line let go " + std::to_string(let_go) + " of " + std::to_string(i + 1));
  state.SetItemsProcessed(state.iterations());
}

std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace

BENCHMARK_CAPTURE(BM_Bridge, held, false)
    ->Arg(30000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Bridge, reopened, true)
    ->Arg(30000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Line)->DenseRange(0, 4)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Mcp)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::getrlimit(RLIMIT_NOFILE, &given_limit());
  // As many descriptors as the strangers need, or as the hard limit allows
  // when it can't be raised; the strangers are then spread over processes.
  if (!fakes::allow_descriptors(40000)) {
    rlimit l = given_limit();
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  std::printf("half_open_bench: %s, %u processors; descriptor limit %lu (given %lu)\n",
              cpu_model().c_str(), std::thread::hardware_concurrency(),
              static_cast<unsigned long>(own.rlim_cur),
              static_cast<unsigned long>(given_limit().rlim_cur));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nAgainst the goals:\n");
  for (const std::string& v : verdicts()) std::printf("%s\n", v.c_str());
  return 0;
}
