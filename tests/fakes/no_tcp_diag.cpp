// A kernel without TCP's socket diagnostics, for the test binary this file
// is built into: the kernel then answers "no such socket" to every lookup
// of a TCP socket, as a kernel whose diagnostics handler for TCP is missing
// (its module never built, or not loadable) does, and the program is left
// with the kernel's tables.
//
// The binary's own `sendto` stands before the C library's for the whole
// process. It passes every call through unchanged but a socket-diagnostics
// request about TCP, which it sends as one about a protocol no kernel has a
// handler for (253, kept for experiments): the real kernel then gives the
// answer such a kernel gives, ENOENT, from its real code. Nothing else of
// the process changes; the tables are the machine's own.
#include "tests/fakes/no_tcp_diag.h"

#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint8_t kNoHandler = 253;

std::atomic<std::size_t> hidden{0};

using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);

SendTo real_sendto() {
  static const SendTo real = reinterpret_cast<SendTo>(::dlsym(RTLD_NEXT, "sendto"));
  return real;
}

bool is_sock_diag(int fd) {
  int domain = 0;
  int protocol = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) {
    return false;
  }
  len = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
         protocol == NETLINK_SOCK_DIAG;
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                          socklen_t to_len) {
  constexpr std::size_t kRequest = NLMSG_LENGTH(sizeof(inet_diag_req_v2));
  if (buf != nullptr && len >= kRequest && is_sock_diag(fd)) {
    nlmsghdr head;
    std::memcpy(&head, buf, sizeof head);
    inet_diag_req_v2 req;
    std::memcpy(&req, static_cast<const char*>(buf) + NLMSG_HDRLEN, sizeof req);
    if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY && req.sdiag_protocol == IPPROTO_TCP) {
      std::vector<char> copy(static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
      req.sdiag_protocol = kNoHandler;
      std::memcpy(copy.data() + NLMSG_HDRLEN, &req, sizeof req);
      hidden.fetch_add(1, std::memory_order_relaxed);
      return real_sendto()(fd, copy.data(), len, flags, to, to_len);
    }
  }
  return real_sendto()(fd, buf, len, flags, to, to_len);
}

namespace vorlen::fakes {

std::size_t tcp_diag_lookups_hidden() { return hidden.load(std::memory_order_relaxed); }

}  // namespace vorlen::fakes
