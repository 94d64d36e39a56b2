// The owner of a peer's socket: asked of the kernel for that one socket,
// else read from its TCP tables.
#include "core/platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/base/text.h"

namespace vorlen {
namespace {

// A line of either table is under 200 bytes; a longer one is no socket line.
constexpr std::size_t kMaxLine = 1024;
// The state the kernel gives a closed connection that waits out its last
// packets: such a line keeps the ends but no longer its owner.
constexpr std::string_view kTimeWait = "06";
// The kernel's state of a connection still being accepted (TCP_NEW_SYN_RECV,
// which the C library's headers don't name).
constexpr int kNewSynRecv = 12;

// An end as the tables write it: the address's 32-bit words each as the
// kernel holds it in memory, in hexadecimal, then ":" and the port.
std::optional<std::string> table_text(const TcpEnd& end, bool& v6) {
  std::array<unsigned char, 16> bytes{};
  std::size_t words = 0;
  if (::inet_pton(AF_INET, end.ip.c_str(), bytes.data()) == 1) {
    v6 = false;
    words = 1;
  } else if (::inet_pton(AF_INET6, end.ip.c_str(), bytes.data()) == 1) {
    v6 = true;
    words = 4;
  } else {
    return std::nullopt;
  }
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes.data() + 4 * i, 4);
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(w));
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", static_cast<unsigned>(end.port));
  return out + buf;
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The owner when `line` lists a live socket with these ends.
std::optional<std::uint32_t> owner_in_line(std::string_view line, std::string_view local,
                                           std::string_view remote) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
  auto f = fields_of(line);
  if (f.size() < 8) return std::nullopt;
  if (!ascii_iequals(f[1], local) || !ascii_iequals(f[2], remote) || f[3] == kTimeWait) {
    return std::nullopt;
  }
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
  if (ec != std::errc() || end != f[7].data() + f[7].size()) return std::nullopt;
  return uid;
}

// What the kernel's socket diagnostics say of one socket.
struct Asked {
  bool answered = false;             // false: ask the tables instead
  std::optional<std::uint32_t> uid;  // none: no live socket with those ends
};

// Asks the kernel for the one TCP socket whose own end is `local` and far
// end `remote` (an exact lookup, however many sockets the machine has).
Asked ask_kernel(const TcpEnd& local, const TcpEnd& remote) {
  Asked out;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  if (::inet_pton(AF_INET, local.ip.c_str(), msg.req.id.idiag_src) == 1 &&
      ::inet_pton(AF_INET, remote.ip.c_str(), msg.req.id.idiag_dst) == 1) {
    msg.req.sdiag_family = AF_INET;
  } else if (::inet_pton(AF_INET6, local.ip.c_str(), msg.req.id.idiag_src) == 1 &&
             ::inet_pton(AF_INET6, remote.ip.c_str(), msg.req.id.idiag_dst) == 1) {
    msg.req.sdiag_family = AF_INET6;
  } else {
    return out;
  }
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return out;
  // The kernel answers at once; the limit only keeps a strange kernel from
  // holding the caller.
  timeval patience{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = -1;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n <= 0) return out;
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return out;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // Not listed: no such socket. Any other refusal leaves it to the tables.
      out.answered = e->error == -ENOENT;
      return out;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    out.answered = true;
    // A closed connection waiting out its last packets, or one still being
    // set up, has no owner of its own.
    if (m->idiag_state != TCP_TIME_WAIT && m->idiag_state != TCP_SYN_RECV &&
        m->idiag_state != kNewSynRecv) {
      out.uid = m->idiag_uid;
    }
    return out;
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> tcp_peer_owner(const TcpEnd& peer, const TcpEnd& own,
                                            const SocketTables& tables) {
  bool peer_v6 = false;
  bool own_v6 = false;
  auto local = table_text(peer, peer_v6);
  auto remote = table_text(own, own_v6);
  if (!local || !remote || peer_v6 != own_v6) return std::nullopt;

  // The tables list every socket of the machine, which anyone may fill: the
  // kernel finds the one socket directly wherever it can.
  if (tables.ask_kernel) {
    Asked asked = ask_kernel(peer, own);
    if (asked.answered) return asked.uid;
  }

  auto path = tables.dir / (peer_v6 ? "tcp6" : "tcp");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;

  std::optional<std::uint32_t> found;
  std::string line;
  bool overlong = false;
  bool ended = false;
  std::size_t total = 0;
  std::array<char, 64 * 1024> buf;
  while (!found && total < tables.max_bytes) {
    std::size_t want = std::min(buf.size(), tables.max_bytes - total);
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) ended = true;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n && !found; ++i) {
      char c = buf[static_cast<std::size_t>(i)];
      if (c != '\n') {
        if (line.size() < kMaxLine) {
          line.push_back(c);
        } else {
          overlong = true;
        }
        continue;
      }
      if (!overlong) found = owner_in_line(line, *local, *remote);
      line.clear();
      overlong = false;
    }
  }
  // A last line without its newline is whole only when the table ended.
  if (!found && !overlong && ended) found = owner_in_line(line, *local, *remote);
  ::close(fd);
  return found;
}

std::uint32_t this_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace vorlen
