// Sockets made by another user of this computer, for tests that run as root
// and must meet a local stranger: a child process becomes that user and
// makes TCP sockets on request, handing each over to the test. A socket
// belongs to the user who made it, for its whole life, whoever then binds,
// connects and uses it, so the kernel (its socket diagnostics and its
// tables) names that user as the owner of every connection the test opens
// with them.
//
// The child does nothing but system calls between its fork and its end,
// so it is safe to start beside the test's other threads, and it keeps
// none of the test's descriptors.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace vorlen::fakes {

class AnotherUsersSockets {
 public:
  // The user and group the child becomes (65534: nobody).
  explicit AnotherUsersSockets(std::uint32_t uid = 65534) {
    if (::geteuid() != 0) return;  // only root may become another user
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(pair[0]);
      serve(pair[1], uid);
    }
    ::close(pair[1]);
    if (child_ < 0) {
      ::close(pair[0]);
      return;
    }
    line_ = pair[0];
  }
  ~AnotherUsersSockets() {
    if (line_ >= 0) ::close(line_);  // the child ends at the end of its line
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  AnotherUsersSockets(const AnotherUsersSockets&) = delete;
  AnotherUsersSockets& operator=(const AnotherUsersSockets&) = delete;

  // False when this process can't become another user (not root) or the
  // child could not start.
  bool ok() const { return line_ >= 0; }

  // A new TCP socket of `family` (AF_INET, AF_INET6) made by the other user,
  // closed on exec; -1 when none came.
  int socket(int family = AF_INET) {
    if (line_ < 0) return -1;
    const unsigned char ask = family == AF_INET6 ? 6 : 4;
    if (::send(line_, &ask, 1, MSG_NOSIGNAL) != 1) return -1;
    unsigned char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(line_, &m, MSG_CMSG_CLOEXEC) != 1 || byte != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

 private:
  // In the child: becomes `uid`, then answers each request with a socket
  // (or a 0 byte when none could be made), until the line ends.
  [[noreturn]] static void serve(int line, std::uint32_t uid) {
    // Its copies of the test's descriptors would keep the test's
    // connections open after the server closed its own: only the line stays.
    if (line != 3 && ::dup2(line, 3) != 3) _exit(1);
    line = 3;
    ::close_range(4, ~0u, 0);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      _exit(1);
    }
    for (;;) {
      unsigned char ask = 0;
      if (::recv(line, &ask, 1, 0) != 1) _exit(0);
      int fd = ::socket(ask == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      unsigned char byte = fd >= 0 ? 1 : 0;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      }
      if (::sendmsg(line, &m, MSG_NOSIGNAL) != 1) _exit(0);
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t child_ = -1;
  int line_ = -1;
};

}  // namespace vorlen::fakes
