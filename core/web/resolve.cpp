// The system resolver behind the web tools' seam; see resolve.h.
//
// getaddrinfo cannot be interrupted, so each lookup runs on a detached
// thread that owns its share of the result; a caller that stops waiting
// (deadline, cancellation) simply leaves, and the thread finishes on its own
// and frees what it holds.
#include "core/web/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace vorlen::web {

namespace {

struct Lookup {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  int code = 0;
  int error_number = 0;
  std::vector<IpAddress> addresses;
};

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host,
                std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  int error_number = errno;
  std::vector<IpAddress> addresses;
  if (code == 0) {
    for (addrinfo* a = found; a; a = a->ai_next) {
      IpAddress ip;
      if (a->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        ip.family = IpAddress::Family::v4;
        std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      } else if (a->ai_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        ip.family = IpAddress::Family::v6;
        std::memcpy(ip.bytes.data(), &in->sin6_addr, 16);
      } else {
        continue;
      }
      if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
        addresses.push_back(ip);
      }
    }
    ::freeaddrinfo(found);
  }
  std::lock_guard hold(lookup->lock);
  lookup->done = true;
  lookup->code = code;
  lookup->error_number = error_number;
  lookup->addresses = std::move(addresses);
  lookup->changed.notify_all();
}

}  // namespace

Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port,
                                              Deadline deadline, const CancelToken& cancel) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] { run_lookup(lookup, host, port); }).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("could not start the lookup: ") + e.what());
  }
  CancelRegistration wake = cancel.on_cancel([lookup] {
    { std::lock_guard hold(lookup->lock); }
    lookup->changed.notify_all();
  });
  std::unique_lock hold(lookup->lock);
  lookup->changed.wait_until(hold, deadline, [&] { return lookup->done || cancel.cancelled(); });
  if (!lookup->done) {
    return Error(cancel.cancelled() ? "the lookup was cancelled" : "the lookup timed out");
  }
  if (lookup->code == EAI_SYSTEM) return Error(std::strerror(lookup->error_number));
  if (lookup->code != 0) return Error(::gai_strerror(lookup->code));
  return lookup->addresses;
}

}  // namespace vorlen::web
