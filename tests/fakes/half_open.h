// Strangers that open connections to a local server and never finish a
// request, and what a test measures of a process meanwhile: its open
// descriptors and the processor time it has used.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vorlen::fakes {

// A loopback port that was free a moment ago, for a server a test starts.
// It lies below the kernel's range for ports it hands out itself: on a busy
// machine any outgoing connection (another test's) may take a port from that
// range as its own end before the server binds it.
inline std::uint16_t free_port() {
  unsigned low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned lo = 0, hi = 0;
    if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 2048) low = lo;
    std::fclose(f);
  }
  const unsigned first = low > 12000 ? 10000 : 1024;
  static std::atomic<unsigned> seed{
      static_cast<unsigned>(::getpid()) * 2654435761u ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
  for (int attempt = 0; attempt < 200; ++attempt) {
    const unsigned r = (seed.fetch_add(0x9E3779B9u) * 2654435761u) >> 8;
    const auto port = static_cast<std::uint16_t>(first + r % (low - first));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Every pick was taken: let the kernel choose, as a last resort.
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

// A blocking TCP socket connected from `from` (a loopback address) to
// 127.0.0.1:`port`, with a receive buffer of `receive_buffer` bytes unless
// that is 0; -1 when it could not connect. `made`: an IPv4 TCP socket to
// connect (another user's, say) instead of a new one; it is closed when it
// can't connect.
inline int connect_from(const char* from, std::uint16_t port, int receive_buffer = 0,
                        int made = -1) {
  int fd = made >= 0 ? made : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lets this process open at least `n` descriptors, raising its soft limit
// (and the hard one, which root may); false when it can't.
inline bool allow_descriptors(rlim_t n) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= n) return true;
  if (l.rlim_max < n) l.rlim_max = n;
  l.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// Connections that each sent `partial` (the start of a request, or a whole
// one whose reply they never read) and nothing more, from the loopback
// addresses `from` in turn (127.0.0.2 and 127.0.0.3 unless given), with a
// receive buffer of `receive_buffer` bytes unless that is 0, on sockets
// `make_socket` gives (new ones of this process unless given). They stay
// open until the holder goes, whatever the server does with them.
class HalfOpen {
 public:
  explicit HalfOpen(std::vector<std::string> from = {"127.0.0.2", "127.0.0.3"},
                    int receive_buffer = 0, std::function<int()> make_socket = {})
      : from_(std::move(from)),
        receive_buffer_(receive_buffer),
        make_socket_(std::move(make_socket)) {}
  HalfOpen(const HalfOpen&) = delete;
  HalfOpen& operator=(const HalfOpen&) = delete;
  ~HalfOpen() {
    for (int fd : fds_) ::close(fd);
  }

  // Opens `n` more; false when one could not connect.
  bool open(std::uint16_t port, const std::string& partial, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int made = make_socket_ ? make_socket_() : -1;
      if (make_socket_ && made < 0) return false;
      int fd = connect_from(from_[fds_.size() % from_.size()].c_str(), port, receive_buffer_, made);
      if (fd < 0) return false;
      fds_.push_back(fd);
      if (!partial.empty()) (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    }
    return true;
  }
  std::size_t size() const { return fds_.size(); }

  // How many the server has closed.
  std::size_t closed() const {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back(pollfd{fd, POLLRDHUP, 0});
    if (::poll(p.data(), p.size(), 0) < 0) return 0;
    std::size_t n = 0;
    for (const pollfd& q : p) {
      if (q.revents & (POLLRDHUP | POLLHUP | POLLERR)) ++n;
    }
    return n;
  }

  // Waits until the server has closed all but `kept` of them; false when
  // it has not within `limit`.
  bool wait_until_kept(std::size_t kept, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size() - closed() <= kept) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      ::usleep(20000);
    }
  }

 private:
  std::vector<std::string> from_;
  int receive_buffer_;
  std::function<int()> make_socket_;
  std::vector<int> fds_;
};

// The number of descriptors `pid` has open (0: this process); -1 when its
// folder can't be read.
inline long open_descriptors(int pid = 0) {
  std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return pid == 0 ? n - 1 : n;  // this process's count includes the listing's own
}

// Processor time (user and system) that `pid` has used, in seconds; -1
// when it can't be read.
inline double cpu_seconds(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[4096] = {};
  std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string line(buf, got);
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command: state is the 3rd field; utime and stime the
  // 14th and 15th.
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This process's processor time (every thread), in seconds.
inline double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// While it lives, this process can open no descriptor: its soft limit is
// the lowest free descriptor number (opening takes the lowest free one).
// The limit comes back as it was when it goes.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest >= 0) ::close(lowest);
    rlimit tight = saved_;
    tight.rlim_cur = lowest < 0 ? 0 : static_cast<rlim_t>(lowest);
    ok_ = lowest >= 0 && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;
  ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace vorlen::fakes
