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
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlen {
namespace {

// A line of either table is under 200 bytes; a longer one is no socket line.
constexpr std::size_t kMaxLine = 1024;
// The state the tables give a closed connection that waits out its last
// packets.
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

// What a line lists, when it is a live socket that a process holds: its
// two ends as the tables write them, upper-cased ("<own end> <far end>"),
// and its owner. A closed connection waiting out its last packets is listed
// with its ends, in state TIME_WAIT or FIN_WAIT2, as are one still being
// set up and one its process has closed: none of them has an inode, and
// the uid written for them (0) is nobody's.
struct Listed {
  std::string ends;
  std::uint32_t uid = 0;
};
std::optional<Listed> listed_in_line(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  auto f = fields_of(line);
  if (f.size() < 10) return std::nullopt;
  if (f[3] == kTimeWait || f[9].find_first_not_of('0') == std::string_view::npos) {
    return std::nullopt;
  }
  Listed out;
  auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), out.uid);
  if (ec != std::errc() || end != f[7].data() + f[7].size()) return std::nullopt;
  auto add = [&out](std::string_view end) {
    for (char c : end) out.ends.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  };
  out.ends.reserve(f[1].size() + 1 + f[2].size());
  add(f[1]);
  out.ends.push_back(' ');
  add(f[2]);
  return out;
}

// The ends of an exact lookup as the kernel's request holds them: the
// family, the addresses and the ports in network order.
struct DiagEnds {
  int family = 0;
  std::array<std::uint32_t, 4> src{};
  std::array<std::uint32_t, 4> dst{};
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
};

std::optional<DiagEnds> diag_ends(const TcpEnd& local, const TcpEnd& remote) {
  DiagEnds e;
  if (::inet_pton(AF_INET, local.ip.c_str(), e.src.data()) == 1 &&
      ::inet_pton(AF_INET, remote.ip.c_str(), e.dst.data()) == 1) {
    e.family = AF_INET;
  } else if (::inet_pton(AF_INET6, local.ip.c_str(), e.src.data()) == 1 &&
             ::inet_pton(AF_INET6, remote.ip.c_str(), e.dst.data()) == 1) {
    e.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  e.sport = htons(local.port);
  e.dport = htons(remote.port);
  return e;
}

// An address of either family as IPv6 writes it (an IPv4 one mapped), so
// that a dual-stack socket's ends compare with plain IPv4 ones.
std::array<std::uint32_t, 4> as_v6(int family, const std::uint32_t* words) {
  if (family == AF_INET) return {0, 0, htonl(0xffff), words[0]};
  return {words[0], words[1], words[2], words[3]};
}

// What the kernel's socket diagnostics answered to one exact lookup.
struct Lookup {
  enum Kind {
    kNoAnswer,   // no usable answer: ask the tables
    kNotListed,  // ENOENT: no such socket, or no handler for the protocol
    kListed,     // `socket` is what it found
  } kind = kNoAnswer;
  inet_diag_msg socket{};
};

// The one socket every lookup asks the kernel through, kept open for the
// life of the process: a lookup then needs no descriptor of its own, so a
// process that has run out of them (strangers' sockets fill every one)
// still tells its user's own page from a stranger's. One lookup at a time
// uses it; each request has its own sequence number, so an answer that
// came too late for the lookup before is passed over, not taken for this
// one's.
struct DiagSocket {
  std::mutex m;
  int fd = -1;            // guarded by m; -1: not open (opened at the next lookup)
  std::uint32_t seq = 0;  // guarded by m
};

DiagSocket& diag_socket() {
  static DiagSocket* kept = new DiagSocket();  // never destroyed: lookups may run at exit
  return *kept;
}

// Under the socket's lock: opens it unless it is open; false when it
// can't be.
bool open_diag(DiagSocket& d) {
  if (d.fd >= 0) return true;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // The kernel answers at once; the limit only keeps a strange kernel from
  // holding the caller.
  timeval patience{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  d.fd = fd;
  return true;
}

Lookup look_up(const DiagEnds& ends, std::uint8_t protocol) {
  Lookup out;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<std::uint8_t>(ends.family);
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = ~0u;
  std::memcpy(msg.req.id.idiag_src, ends.src.data(), sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, ends.dst.data(), sizeof msg.req.id.idiag_dst);
  msg.req.id.idiag_sport = ends.sport;
  msg.req.id.idiag_dport = ends.dport;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  DiagSocket& d = diag_socket();
  std::lock_guard<std::mutex> l(d.m);
  if (!open_diag(d)) return out;
  msg.head.nlmsg_seq = ++d.seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = -1;
  ssize_t sent;
  do {
    sent = ::sendto(d.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(sizeof msg)) {
    for (;;) {
      n = ::recv(d.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // An answer to an earlier lookup that gave up waiting: not this one's.
      if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
          reinterpret_cast<const nlmsghdr*>(buf)->nlmsg_seq != msg.head.nlmsg_seq) {
        continue;
      }
      break;
    }
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    // The socket itself failed (it lost answers, for one): the next lookup
    // opens another.
    ::close(d.fd);
    d.fd = -1;
  }
  if (n <= 0) return out;
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return out;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) out.kind = Lookup::kNotListed;
      return out;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    std::memcpy(&out.socket, NLMSG_DATA(h), sizeof out.socket);
    out.kind = Lookup::kListed;
    return out;
  }
  return out;
}

// The owner of the socket the kernel found, when it is the one asked for
// and a process holds it. With no connected socket at those ends the
// kernel answers with one listening at the peer's address and port: that
// is whoever listens there, not the peer. A closed connection waiting out its last packets
// (time-wait, in either of its states, FIN_WAIT2 included), one still being set up, and one its
// process has closed are held by no process: no inode, and the uid the kernel gives them (0) is
// nobody's.
std::optional<std::uint32_t> owner_of(const inet_diag_msg& m, const DiagEnds& asked) {
  if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return std::nullopt;
  if (m.id.idiag_sport != asked.sport || m.id.idiag_dport != asked.dport ||
      as_v6(m.idiag_family, m.id.idiag_src) != as_v6(asked.family, asked.src.data()) ||
      as_v6(m.idiag_family, m.id.idiag_dst) != as_v6(asked.family, asked.dst.data())) {
    return std::nullopt;
  }
  if (m.idiag_state == TCP_LISTEN || m.idiag_state == TCP_TIME_WAIT ||
      m.idiag_state == TCP_SYN_RECV || m.idiag_state == kNewSynRecv || m.idiag_inode == 0) {
    return std::nullopt;
  }
  return m.idiag_uid;
}

// Whether the kernel has a diagnostics handler for `protocol` in `family`.
// A kernel without one (its module can't be loaded, or was never built)
// answers "not listed" to every lookup, as it does for a socket that is
// gone; so a listening socket made for the purpose is looked up, which a
// kernel with the handler always finds. None when that can't be made.
std::optional<bool> ask_handler(int family, std::uint8_t protocol) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  }
  std::optional<bool> found;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    DiagEnds ends;
    ends.family = family;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      ends.src[0] = v4->sin_addr.s_addr;
      ends.sport = v4->sin_port;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      std::memcpy(ends.src.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
      ends.sport = v6->sin6_port;
    }
    switch (look_up(ends, protocol).kind) {
      case Lookup::kListed: found = true; break;
      case Lookup::kNotListed: found = false; break;
      case Lookup::kNoAnswer: break;
    }
  }
  ::close(fd);
  return found;
}

// What is known of the handler of each family and protocol, found once at
// the first "not listed" and kept for the life of the process: 0 not yet
// known, 1 present, 2 missing. Any thread may find it; they find the same.
std::array<std::atomic<std::uint8_t>, 2 * 256> handlers{};

bool kernel_has_handler(int family, std::uint8_t protocol) {
  auto& known = handlers[(family == AF_INET6 ? 256 : 0) + protocol];
  std::uint8_t k = known.load(std::memory_order_relaxed);
  if (k == 0) {
    auto found = ask_handler(family, protocol);
    // Not found out (no loopback socket could be made): the tables answer
    // this time, and the next lookup asks again.
    if (!found) return false;
    k = *found ? 1 : 2;
    known.store(k, std::memory_order_relaxed);
  }
  return k == 1;
}

// What the kernel's socket diagnostics say of one socket.
struct Asked {
  bool answered = false;             // false: ask the tables instead
  std::optional<std::uint32_t> uid;  // none: no live socket with those ends
};

// Asks the kernel for the one TCP socket whose own end is `local` and far
// end `remote` (an exact lookup, however many sockets the machine has).
Asked ask_kernel(const TcpEnd& local, const TcpEnd& remote, std::uint8_t protocol) {
  Asked out;
  auto ends = diag_ends(local, remote);
  if (!ends) return out;
  Lookup found = look_up(*ends, protocol);
  switch (found.kind) {
    case Lookup::kNoAnswer: break;
    case Lookup::kListed:
      out.answered = true;
      out.uid = owner_of(found.socket, *ends);
      break;
    case Lookup::kNotListed:
      // No such socket, unless the kernel can't answer for the protocol.
      out.answered = kernel_has_handler(ends->family, protocol);
      break;
  }
  return out;
}

// The kernel's own tables, opened once and read again from their start for
// each lookup (the kernel writes them afresh for every read from the
// start), so that reading them needs no descriptor either. Other folders
// (tests' tables) are opened for each lookup.
const std::filesystem::path kKernelTables = "/proc/net";

struct KeptTables {
  std::mutex m;
  int fd[2] = {-1, -1};  // guarded by m: tcp, tcp6; -1: not open yet
};

KeptTables& kept_tables() {
  static KeptTables* kept = new KeptTables();  // never destroyed: lookups may run at exit
  return *kept;
}

// A descriptor to read the table from, and whether the caller must close
// it; -1 when it can't be opened.
std::pair<int, bool> open_table(const SocketTables& tables, bool v6) {
  const char* name = v6 ? "tcp6" : "tcp";
  if (tables.dir != kKernelTables) {
    return {::open((tables.dir / name).c_str(), O_RDONLY | O_CLOEXEC), true};
  }
  KeptTables& k = kept_tables();
  std::lock_guard<std::mutex> l(k.m);
  int& fd = k.fd[v6 ? 1 : 0];
  if (fd < 0) fd = ::open((tables.dir / name).c_str(), O_RDONLY | O_CLOEXEC);
  return {fd, false};
}

// Whether an open or a socket failed for want of descriptors or memory,
// which passes.
bool short_of_room(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

// The sockets still looked for in one table: their ends as a line of it
// writes them ("<peer's end> <our end>"), and which of the asked each is.
using Sought = std::unordered_multimap<std::string, std::size_t>;

// Reads one table once for every socket `sought` in it, and writes the
// owner of each one listed into `found`; `room_short` when the table could
// not be opened for want of descriptors or memory.
void read_table(const SocketTables& tables, bool v6, Sought& sought,
                std::vector<std::optional<std::uint32_t>>& found, bool& room_short) {
  auto [fd, owned] = open_table(tables, v6);
  if (fd < 0) {
    room_short = room_short || short_of_room(errno);
    return;
  }
  auto take = [&](std::string_view line) {
    auto listed = listed_in_line(line);
    if (!listed) return;
    auto [from, to] = sought.equal_range(listed->ends);
    for (auto it = from; it != to; ++it) found[it->second] = listed->uid;
    sought.erase(from, to);
  };
  std::string line;
  bool overlong = false;
  bool ended = false;
  std::size_t total = 0;
  std::array<char, 64 * 1024> buf;
  while (!sought.empty() && total < tables.max_bytes) {
    std::size_t want = std::min(buf.size(), tables.max_bytes - total);
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) ended = true;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n && !sought.empty(); ++i) {
      char c = buf[static_cast<std::size_t>(i)];
      if (c != '\n') {
        if (line.size() < kMaxLine) {
          line.push_back(c);
        } else {
          overlong = true;
        }
        continue;
      }
      if (!overlong) take(line);
      line.clear();
      overlong = false;
    }
  }
  // A last line without its newline is whole only when the table ended.
  if (!sought.empty() && !overlong && ended) take(line);
  if (owned) ::close(fd);
}

// One round of lookups of the asked at `todo` (see `tcp_peer_owners`),
// their owners written into `found`: the kernel for each, then each table
// read once for those it could not tell. `room_short` tells whether some
// were not found only because nothing could be opened.
void look_once(const std::vector<TcpEnds>& asked, const std::vector<std::size_t>& todo,
               const SocketTables& tables, std::vector<std::optional<std::uint32_t>>& found,
               bool& room_short) {
  room_short = false;
  std::array<Sought, 2> sought;  // IPv4, IPv6
  for (std::size_t i : todo) {
    const TcpEnd& peer = asked[i].peer;
    const TcpEnd& own = asked[i].own;
    bool peer_v6 = false;
    bool own_v6 = false;
    auto local = table_text(peer, peer_v6);
    auto remote = table_text(own, own_v6);
    if (!local || !remote || peer_v6 != own_v6) continue;
    // The tables list every socket of the machine, which anyone may fill:
    // the kernel finds the one socket directly wherever it can.
    if (tables.ask_kernel) {
      Asked a = ask_kernel(peer, own, tables.protocol);
      if (a.answered) {
        found[i] = a.uid;
        continue;
      }
    }
    sought[peer_v6 ? 1 : 0].emplace(*local + " " + *remote, i);
  }
  for (bool v6 : {false, true}) {
    if (!sought[v6 ? 1 : 0].empty()) read_table(tables, v6, sought[v6 ? 1 : 0], found, room_short);
  }
}

}  // namespace

std::vector<std::optional<std::uint32_t>> tcp_peer_owners(const std::vector<TcpEnds>& asked,
                                                          const SocketTables& tables) {
  // Nothing could be opened: the descriptors are all taken for the moment
  // (an accept let one go, a stranger's socket closes). A page of this user
  // must not be taken for a stranger's meanwhile, so those not found are
  // asked again a few times before they count as nobody's.
  constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(20),
                                                  std::chrono::milliseconds(100),
                                                  std::chrono::milliseconds(400)};
  std::vector<std::optional<std::uint32_t>> found(asked.size());
  std::vector<std::size_t> todo(asked.size());
  for (std::size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  bool room_short = false;
  look_once(asked, todo, tables, found, room_short);
  for (auto wait : kWaits) {
    if (!room_short) break;
    std::erase_if(todo, [&found](std::size_t i) { return found[i].has_value(); });
    if (todo.empty()) break;
    std::this_thread::sleep_for(wait);
    look_once(asked, todo, tables, found, room_short);
  }
  return found;
}

std::optional<std::uint32_t> tcp_peer_owner(const TcpEnd& peer, const TcpEnd& own,
                                            const SocketTables& tables) {
  return tcp_peer_owners({TcpEnds{peer, own}}, tables).front();
}

KernelOwner tcp_peer_owner_from_kernel(const TcpEnd& peer, const TcpEnd& own) {
  bool peer_v6 = false;
  bool own_v6 = false;
  if (!table_text(peer, peer_v6) || !table_text(own, own_v6) || peer_v6 != own_v6) {
    return KernelOwner{true, std::nullopt};  // no such socket can be
  }
  const Asked asked = ask_kernel(peer, own, IPPROTO_TCP);
  return KernelOwner{asked.answered, asked.uid};
}

void keep_socket_owner_ready() {
  {
    DiagSocket& d = diag_socket();
    std::lock_guard<std::mutex> l(d.m);
    open_diag(d);
  }
  for (int family : {AF_INET, AF_INET6}) {
    kernel_has_handler(family, IPPROTO_TCP);
    // The tables answer where the kernel can't, or once its socket failed
    // and no other could be opened.
    open_table(SocketTables{}, family == AF_INET6);
  }
}

std::uint32_t this_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace vorlen
