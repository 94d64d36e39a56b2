// The owner of a loopback peer's socket, from the kernel's TCP tables: a
// live connection of this process, written tables in both address families,
// the lines that must not count, the bound on reading, and a seeded random
// driver over damaged tables.
#include "core/platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
constexpr const char* kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line as the kernel writes it.
std::string line4(const std::string& local, const std::string& remote, const std::string& st,
                  const std::string& uid, const std::string& inode = "4242") {
  return "   1: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000  " +
         uid + "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

struct Tables {
  testing::TempFolder tmp;
  void write(const std::string& name, const std::string& text) {
    std::ofstream(tmp.path() / name, std::ios::binary) << text;
  }
  SocketTables at(std::size_t max_bytes = 16u << 20) const {
    return SocketTables{tmp.path(), max_bytes, false};
  }
};

// The peer 127.0.0.1:40000 of this program's end 127.0.0.1:7777.
const TcpEnd kPeer{"127.0.0.1", 40000};
const TcpEnd kOwn{"127.0.0.1", 7777};
const std::string kPeerText = "0100007F:9C40";
const std::string kOwnText = "0100007F:1E61";

// A socket listening on 127.0.0.1 at a port the system picks, written to
// `a`; -1 when it could not be made.
int listen_on_loopback(sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A protocol that no kernel has a diagnostics handler for (253 is kept for
// experiments): the kernel answers every lookup of it as a kernel without
// TCP's handler answers for TCP.
constexpr std::uint8_t kNoHandler = 253;

SocketTables without_handler(SocketTables tables = {}) {
  tables.protocol = kNoHandler;
  return tables;
}

// An end as the tables write it (IPv4).
std::string table_end(const TcpEnd& end) {
  in_addr a{};
  ::inet_pton(AF_INET, end.ip.c_str(), &a);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(a.s_addr),
                static_cast<unsigned>(end.port));
  return buf;
}

// The state the machine's table lists for the socket with these ends, as its
// two hexadecimal digits; empty when it lists none.
std::string listed_state(const TcpEnd& local, const TcpEnd& remote) {
  std::ifstream table("/proc/net/tcp");
  const std::string l = table_end(local);
  const std::string r = table_end(remote);
  std::string sl, la, ra, st, rest;
  std::getline(table, rest);  // the header
  while (table >> sl >> la >> ra >> st && std::getline(table, rest)) {
    if (la == l && ra == r) return st;
  }
  return "";
}

// Waits until the machine's table lists the socket with these ends in
// `state`: the kernel moves a closing connection on by itself, later on a
// crowded machine. False after a minute.
bool wait_until_listed(const TcpEnd& local, const TcpEnd& remote, const std::string& state) {
  for (int i = 0; i < 6000; ++i) {
    if (listed_state(local, remote) == state) return true;
    ::usleep(10'000);
  }
  return false;
}

// A connection on loopback that this process holds at both ends: the peer
// is the client's end, this program's the accepted one.
struct LoopbackConnection {
  int listener = -1;
  int client = -1;
  int server = -1;
  TcpEnd peer;
  TcpEnd own;

  LoopbackConnection() {
    sockaddr_in a{};
    listener = listen_on_loopback(a);
    if (listener < 0) return;
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in p{};
    socklen_t len = sizeof p;
    if (server < 0 || ::getpeername(server, reinterpret_cast<sockaddr*>(&p), &len) != 0) return;
    peer = TcpEnd{"127.0.0.1", ntohs(p.sin_port)};
    own = TcpEnd{"127.0.0.1", ntohs(a.sin_port)};
  }
  ~LoopbackConnection() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool made() const { return peer.port != 0; }
  static void close_end(int& fd) {
    ::close(fd);
    fd = -1;
  }
};

TEST(TcpPeerOwner, FindsTheOwnerOfALiveConnectionOfThisProcess) {
  sockaddr_in a{};
  int listener = listen_on_loopback(a);
  ASSERT_GE(listener, 0);
  socklen_t len = sizeof a;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  sockaddr_in peer{};
  len = sizeof peer;
  ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &len);

  TcpEnd p{"127.0.0.1", ntohs(peer.sin_port)};
  TcpEnd own{"127.0.0.1", ntohs(a.sin_port)};
  struct Case {
    const char* how;
    SocketTables tables;
  } cases[] = {
      {"asking the kernel", SocketTables{}},
      {"reading the tables", SocketTables{"/proc/net", 16u << 20, false}},
      // However many sockets fill the tables, the kernel finds this one.
      {"asking the kernel, with no table read", SocketTables{"/proc/net", 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(tcp_peer_owner(p, own, c.tables), this_user());
    // The ends the other way round name the server's own socket, and a port
    // that no socket has names nothing.
    EXPECT_EQ(tcp_peer_owner(own, p, c.tables), this_user());
    EXPECT_FALSE(tcp_peer_owner(TcpEnd{"127.0.0.1", 1}, own, c.tables));
  }
  EXPECT_FALSE(tcp_peer_owner(p, own, SocketTables{"/proc/net", 0, false}));
  ::close(client);
  ::close(server);
  ::close(listener);
}

// A peer's socket made by another user is that user's, as the kernel tells
// it and as the tables list it (the tests run as root, which may become
// another user in a child).
TEST(TcpPeerOwner, APeerOfAnotherUserIsThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  sockaddr_in a{};
  int listener = listen_on_loopback(a);
  ASSERT_GE(listener, 0);
  socklen_t len = sizeof a;
  int done[2];
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(done[1]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(1);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    char byte;
    (void)::read(done[0], &byte, 1);  // holds the connection until the parent is done
    _exit(0);
  }
  ::close(done[0]);
  pollfd waiting{listener, POLLIN, 0};
  int server =
      ::poll(&waiting, 1, 30000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (server < 0) {
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the other user's peer never connected";
  }
  sockaddr_in peer{};
  len = sizeof peer;
  ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &len);
  TcpEnd p{"127.0.0.1", ntohs(peer.sin_port)};
  TcpEnd own{"127.0.0.1", ntohs(a.sin_port)};
  EXPECT_EQ(tcp_peer_owner(p, own), 65534u);
  EXPECT_EQ(tcp_peer_owner(p, own, SocketTables{"/proc/net", 16u << 20, false}), 65534u);
  // A kernel that can't answer for TCP leaves it to the tables.
  EXPECT_EQ(tcp_peer_owner(p, own, without_handler()), 65534u);
  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
  ::close(server);
  ::close(listener);
}

// A kernel without TCP's diagnostics handler (its module can't be loaded,
// or was never built) says "no such socket" to every lookup: the tables
// answer instead, and this user's own page is this user's.
TEST(TcpPeerOwner, AKernelWithoutTheHandlerLeavesItToTheTables) {
  LoopbackConnection c;
  ASSERT_TRUE(c.made());
  EXPECT_EQ(tcp_peer_owner(c.peer, c.own, without_handler()), this_user());
  EXPECT_EQ(tcp_peer_owner(c.own, c.peer, without_handler()), this_user());
  EXPECT_FALSE(tcp_peer_owner(TcpEnd{"127.0.0.1", 1}, c.own, without_handler()));

  // Ends that no socket of the kernel has, listed in written tables: a
  // kernel with the handler is believed and the tables are not read; one
  // without it leaves the answer to them. Asked twice, so that what the
  // first lookup found out about the kernel is kept and used alike.
  Tables t;
  t.write("tcp", std::string(kHeader4) + line4(kPeerText, kOwnText, "01", "1001"));
  struct Case {
    const char* kernel;
    std::uint8_t protocol;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"with TCP's handler", IPPROTO_TCP, std::nullopt},
      {"without a handler", kNoHandler, 1001u},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& k : cases) {
      SocketTables tables = t.at();
      tables.ask_kernel = true;
      tables.protocol = k.protocol;
      EXPECT_EQ(tcp_peer_owner(kPeer, kOwn, tables), k.owner) << k.kernel << ", round " << round;
    }
  }
}

// With no connection at the ends asked for, the kernel answers with a
// socket listening at the peer's address and port. Whoever listens there
// is not the peer: its owner is no answer.
TEST(TcpPeerOwner, AListenerAtThePeersEndNamesNoOwner) {
  for (const char* bound : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(bound);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, bound, &a.sin_addr);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    TcpEnd at_listener{"127.0.0.1", ntohs(a.sin_port)};
    EXPECT_FALSE(tcp_peer_owner(at_listener, TcpEnd{"127.0.0.1", 1}));
    EXPECT_FALSE(tcp_peer_owner(at_listener, kOwn));
    ::close(fd);
  }
}

// A closed connection's time-wait entry keeps its ends for a while, held
// by no process: in FIN_WAIT2 while the other end is still open, then in
// TIME_WAIT. Neither the kernel's answer nor the table's line names an
// owner (the uid 0 they carry is no one's, root's neither).
TEST(TcpPeerOwner, ATimeWaitEntryNamesNoOwner) {
  LoopbackConnection c;
  ASSERT_TRUE(c.made());
  const SocketTables ways[] = {SocketTables{}, SocketTables{"/proc/net", 16u << 20, false}};
  LoopbackConnection::close_end(c.client);
  ASSERT_TRUE(wait_until_listed(c.peer, c.own, "05")) << listed_state(c.peer, c.own);
  for (const SocketTables& w : ways) {
    EXPECT_FALSE(tcp_peer_owner(c.peer, c.own, w))
        << "FIN_WAIT2, asking the kernel " << w.ask_kernel;
  }
  LoopbackConnection::close_end(c.server);
  ASSERT_TRUE(wait_until_listed(c.peer, c.own, "06")) << listed_state(c.peer, c.own);
  for (const SocketTables& w : ways) {
    EXPECT_FALSE(tcp_peer_owner(c.peer, c.own, w))
        << "TIME_WAIT, asking the kernel " << w.ask_kernel;
  }
}

TEST(TcpPeerOwner, ReadsTheLineWithThePeersEndsInItsFamilysTable) {
  Tables t;
  t.write("tcp", std::string(kHeader4) + line4("0100007F:1E61", "00000000:0000", "0A", "0") +
                     line4(kOwnText, kPeerText, "01", "0") +         // this program's own end
                     line4(kPeerText, "0100007F:1E62", "01", "7") +  // another far end
                     line4(kPeerText, kOwnText, "01", "1001"));
  t.write("tcp6",
          std::string(kHeader6) + line4("00000000000000000000000001000000:9C40",
                                        "00000000000000000000000001000000:1E61", "01", "1002"));
  EXPECT_EQ(tcp_peer_owner(kPeer, kOwn, t.at()), 1001u);
  EXPECT_EQ(tcp_peer_owner(TcpEnd{"::1", 40000}, TcpEnd{"::1", 7777}, t.at()), 1002u);
  // Families do not mix, and texts that are no address find nothing.
  EXPECT_FALSE(tcp_peer_owner(TcpEnd{"::1", 40000}, kOwn, t.at()));
  EXPECT_FALSE(tcp_peer_owner(TcpEnd{"localhost", 40000}, kOwn, t.at()));
  EXPECT_FALSE(tcp_peer_owner(TcpEnd{"", 40000}, kOwn, t.at()));
  // No table at all.
  EXPECT_FALSE(tcp_peer_owner(kPeer, kOwn, SocketTables{t.tmp.path() / "none", 1u << 20, false}));
}

// Many asked at once, as the connections that wait for their owners are:
// each table is read for all of them, and each gets the owner of its own
// line, whatever the order of the lines and the asked, in either family,
// asked twice, or listed nowhere. A time-wait line with the same ends as a
// live one is passed over for it; lower-case digits read as the kernel's.
TEST(TcpPeerOwner, ManyAskedAtOnceEachGetsItsOwn) {
  Tables t;
  t.write("tcp", std::string(kHeader4) +
                     line4("0100007F:9C41", kOwnText, "06", "0", "0") +  // time-wait first
                     line4("0100007F:9C42", kOwnText, "01", "1003") +
                     line4("0100007f:9c41", kOwnText, "01", "1002") +
                     line4(kPeerText, kOwnText, "01", "1001"));
  t.write("tcp6",
          std::string(kHeader6) + line4("00000000000000000000000001000000:9C40",
                                        "00000000000000000000000001000000:1E61", "01", "1004"));
  const TcpEnd v6_own{"::1", 7777};
  const std::vector<TcpEnds> asked{
      {TcpEnd{"127.0.0.1", 40001}, kOwn}, {kPeer, kOwn},
      {TcpEnd{"::1", 40000}, v6_own},     {TcpEnd{"127.0.0.1", 40003}, kOwn},
      {TcpEnd{"127.0.0.1", 40002}, kOwn}, {kPeer, kOwn},
      {TcpEnd{"::1", 40000}, kOwn},       {TcpEnd{"localhost", 1}, kOwn},
  };
  const std::vector<std::optional<std::uint32_t>> owners{1002u, 1001u, 1004u,        std::nullopt,
                                                         1003u, 1001u, std::nullopt, std::nullopt};
  EXPECT_EQ(tcp_peer_owners(asked, t.at()), owners);
  EXPECT_TRUE(tcp_peer_owners({}, t.at()).empty());
  // Each alone, the same.
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(tcp_peer_owner(asked[i].peer, asked[i].own, t.at()), owners[i]) << i;
  }
}

TEST(TcpPeerOwner, LinesThatMustNotCount) {
  struct Case {
    const char* what;
    std::string table;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"waiting out its last packets, the owner is gone",
       std::string(kHeader4) + line4(kPeerText, kOwnText, "06", "0"), std::nullopt},
      // The kernel lists a time-wait entry in the state it was closed in:
      // FIN_WAIT2 when the peer's end had not closed yet. No process holds
      // it (no inode), and its uid 0 is no one's, root's neither.
      {"a time-wait entry in FIN_WAIT2",
       std::string(kHeader4) + line4(kPeerText, kOwnText, "05", "0", "0"), std::nullopt},
      {"a time-wait entry in TIME_WAIT",
       std::string(kHeader4) + line4(kPeerText, kOwnText, "06", "0", "0"), std::nullopt},
      {"a connection being set up, before it has a process",
       std::string(kHeader4) + line4(kPeerText, kOwnText, "03", "5", "0"), std::nullopt},
      {"a live socket in FIN_WAIT2 that its process holds",
       std::string(kHeader4) + line4(kPeerText, kOwnText, "05", "5"), 5u},
      {"a line without its inode",
       std::string(kHeader4) + "   1: " + kPeerText + " " + kOwnText +
           " 01 00000000:00000000 00:00000000 00000000     5        0\n",
       std::nullopt},
      {"a closed one before the live one",
       std::string(kHeader4) + line4(kPeerText, kOwnText, "06", "0") +
           line4(kPeerText, kOwnText, "01", "5"),
       5u},
      {"lower-case hexadecimal",
       std::string(kHeader4) + line4("0100007f:9c40", "0100007f:1e61", "01", "5"), 5u},
      {"the uid is no number", std::string(kHeader4) + line4(kPeerText, kOwnText, "01", "5x"),
       std::nullopt},
      {"the uid is past 32 bits",
       std::string(kHeader4) + line4(kPeerText, kOwnText, "01", "4294967296"), std::nullopt},
      {"a line cut short", std::string(kHeader4) + "   1: " + kPeerText + " " + kOwnText + " 01\n",
       std::nullopt},
      {"the last line without its newline",
       std::string(kHeader4) + line4(kPeerText, kOwnText, "01", "5")
                                   .substr(0, line4(kPeerText, kOwnText, "01", "5").size() - 1),
       5u},
      {"an overlong line holding the ends",
       std::string(kHeader4) + std::string(2000, ' ') + line4(kPeerText, kOwnText, "01", "5"),
       std::nullopt},
      {"an overlong line, then the real one",
       std::string(kHeader4) + std::string(2000, 'x') + "\n" +
           line4(kPeerText, kOwnText, "01", "5"),
       5u},
  };
  for (const Case& c : cases) {
    Tables t;
    t.write("tcp", c.table);
    EXPECT_EQ(tcp_peer_owner(kPeer, kOwn, t.at()), c.owner) << c.what;
  }
}

TEST(TcpPeerOwner, ReadsNoFurtherThanItsBound) {
  Tables t;
  std::string filler;
  for (int i = 0; i < 2000; ++i) filler += line4("0100007F:0050", "0100007F:0051", "01", "9");
  std::string wanted = line4(kPeerText, kOwnText, "01", "5");
  t.write("tcp", std::string(kHeader4) + filler + wanted);
  std::size_t whole = std::string(kHeader4).size() + filler.size() + wanted.size();
  EXPECT_EQ(tcp_peer_owner(kPeer, kOwn, t.at(whole)), 5u);
  // Cut inside the line: neither it nor a piece of it counts.
  EXPECT_FALSE(tcp_peer_owner(kPeer, kOwn, t.at(whole - 1)));
  EXPECT_FALSE(tcp_peer_owner(kPeer, kOwn, t.at(whole - 10)));
  EXPECT_FALSE(tcp_peer_owner(kPeer, kOwn, t.at(1000)));
  EXPECT_FALSE(tcp_peer_owner(kPeer, kOwn, t.at(0)));
}

// Damaged tables end in none or in an owner that the table names for
// exactly these ends; never in a crash. The seed is fixed.
TEST(TcpPeerOwner, DamagedTablesFuzz) {
  std::mt19937_64 rng(0x50c0e401);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::string base = std::string(kHeader4) + line4(kOwnText, kPeerText, "01", "0") +
                           line4(kPeerText, kOwnText, "06", "0") +
                           line4(kPeerText, kOwnText, "01", "1001");
  const std::vector<std::string> atoms = {
      " ",       "\n",     ":",  "0",  "F", "06",          "01",
      kPeerText, kOwnText, "\t", "\r", "-", "99999999999", std::string(1100, 'A'),
      "\0"};
  Tables t;
  for (int i = 0; i < 3000; ++i) {
    std::string text = base;
    for (std::size_t n = 1 + pick(6); n > 0; --n) {
      std::size_t at = pick(text.size() + 1);
      if (pick(2) == 0) {
        text.insert(at, atoms[pick(atoms.size())]);
      } else if (at < text.size()) {
        text.erase(at, 1 + pick(12));
      }
    }
    t.write("tcp", text);
    auto owner = tcp_peer_owner(kPeer, kOwn, t.at(1 + pick(text.size() + 64)));
    if (owner) {
      ASSERT_NE(text.find(std::to_string(*owner)), std::string::npos) << text;
      ASSERT_NE(text.find(kPeerText), std::string::npos) << text;
    }
  }
}

// Strangers' sockets may take every descriptor the process may open, and a
// page of this user connects with the last: the lookup of its socket's
// owner then has no descriptor to open anything with, and must still name
// this user, however it asks (it used to name nobody, and the page was
// taken for a stranger's).
TEST(TcpPeerOwner, FindsTheOwnerWithNoDescriptorFree) {
  LoopbackConnection c;
  ASSERT_TRUE(c.made());
  // As a server does at its start.
  keep_socket_owner_ready();
  struct Way {
    const char* how;
    SocketTables tables;
  } ways[] = {
      {"asking the kernel", SocketTables{}},
      {"reading the tables", SocketTables{"/proc/net", 16u << 20, false}},
      {"a kernel that can't answer", without_handler()},
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int probe_errno = errno;
  std::optional<std::uint32_t> owners[std::size(ways)];
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    owners[i] = tcp_peer_owner(c.peer, c.own, ways[i].tables);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (probe >= 0) ::close(probe);
  ASSERT_LT(probe, 0) << "a descriptor was free";
  ASSERT_EQ(probe_errno, EMFILE);
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    SCOPED_TRACE(ways[i].how);
    EXPECT_EQ(owners[i], this_user());
  }
}

}  // namespace
}  // namespace vorlen
