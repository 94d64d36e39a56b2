// The single-instance lock on flock(2); see instance_lock.h.
//
// flock rather than fcntl byte-range locks: fcntl locks belong to the process
// and vanish when any descriptor of the file is closed, so a second open of
// the file in this process (a backup reading the folder, say) would silently
// drop the lock. flock locks belong to the open file description.
#include "core/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/base/json.h"
#include "core/base/unicode.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen {
namespace fs = std::filesystem;

std::string already_running_text(const AlreadyRunning& a) {
  std::string out = "Dunmir is already running this village";
  if (a.pid) out += " (pid " + std::to_string(*a.pid) + ")";
  if (a.port) out += "; open http://127.0.0.1:" + std::to_string(*a.port) + "/";
  return out;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint16_t> parse_running_port(std::string_view text) {
  auto v = try_parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("port");
  if (it == v->end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto p = it->get<std::uint64_t>();
    if (p <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(p);
  }
  return std::nullopt;
}

namespace {

// Everything that can be learnt about the copy that holds the lock.
AlreadyRunning who_holds(int fd, const fs::path& root) {
  AlreadyRunning a;
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  a.pid = parse_lock_pid(text);
  if (auto running = read_own_file(root / "running.json")) a.port = parse_running_port(*running);
  return a;
}

}  // namespace

Result<InstanceLock> acquire_instance_lock(const Paths& paths) {
  fs::path file = paths.root / "vorlen.lock";
  // Not O_TRUNC: the holder's pid must survive a second copy's open.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return os_error("opening " + file.string(), errno);
  InstanceLock lock(fd);

  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      AlreadyRunning a = who_holds(fd, paths.root);
      return Error::with(already_running_text(a), a);
    }
    return os_error("locking " + file.string(), err);
  }

  if (::ftruncate(fd, 0) != 0) return os_error("writing " + file.string(), errno);
  std::string pid = std::to_string(::getpid());
  std::string_view rest = pid;
  off_t at = 0;
  while (!rest.empty()) {
    ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("writing " + file.string(), errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }

  // The address record of an earlier run; usually absent.
  std::error_code ignored;
  fs::remove(paths.root / "running.json", ignored);
  return lock;
}

}  // namespace vorlen
