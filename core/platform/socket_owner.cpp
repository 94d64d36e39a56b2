// The owner of a peer's socket, from the kernel's TCP tables.
#include "core/platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

}  // namespace

std::optional<std::uint32_t> tcp_peer_owner(const TcpEnd& peer, const TcpEnd& own,
                                            const SocketTables& tables) {
  bool peer_v6 = false;
  bool own_v6 = false;
  auto local = table_text(peer, peer_v6);
  auto remote = table_text(own, own_v6);
  if (!local || !remote || peer_v6 != own_v6) return std::nullopt;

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
