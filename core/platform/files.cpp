// File modes and atomic writes on POSIX calls; see files.h.
#include "core/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include "core/platform/fd.h"
#include "core/platform/file_names.h"
#include "core/platform/os_error.h"

namespace vorlen {
namespace fs = std::filesystem;

namespace {

int make_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), kPrivateDirMode) == 0) {
    // mkdir applies the umask; the folder must be exactly 0700.
    if (::chmod(p.c_str(), kPrivateDirMode) != 0) return errno;
    return 0;
  }
  int err = errno;
  if (err != EEXIST) return err;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace

Status create_private_dir(const fs::path& dir) {
  if (dir.empty()) return os_error("creating an unnamed folder", ENOENT);
  fs::path sofar;
  for (const fs::path& part : dir) {
    sofar /= part;
    if (part == sofar.root_path() || part == "." || part.empty()) continue;
    if (int err = make_dir(sofar)) return os_error("creating " + sofar.string(), err);
  }
  return ok_status();
}

namespace {

// Writes a temporary file beside `path` and puts it in place: renamed over
// the old file, or (exclusive) linked to the name only when nothing has it,
// so that a reader never sees the file half written. Answers false when the
// exclusive placing found the name taken.
Result<bool> write_and_place(const fs::path& path, std::string_view bytes, unsigned mode,
                             bool exclusive) {
  static std::atomic<unsigned> counter{0};
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string what = "writing " + path.string();

  fs::path tmp;
  int fd = -1;
  // O_EXCL keeps us from writing through a file someone planted under the
  // temporary name; a clash with a leftover just tries the next name.
  // The temporary name must fit the file system's limit as well as the
  // name itself does: the name is cut to leave room for its suffix.
  const std::string name = path.filename().string();
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = folder / hidden_temp_name(name, kAtomicWriteMark, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return os_error(what, errno);
  }
  if (fd < 0) return os_error(what, EEXIST);

  Fd file(fd);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return os_error(what, err);
  };
  if (::fchmod(file.get(), mode) != 0) return fail(errno);
  if (Status w = write_all(file.get(), bytes); !w) {
    ::unlink(tmp.c_str());
    return Error::wrap(what, w.error());
  }
  if (::fsync(file.get()) != 0) return fail(errno);
  if (file.close() != 0) return fail(errno);
  if (exclusive) {
    // link() never replaces: of two writers racing for one name, one wins.
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
      if (err == EEXIST) return false;
      return os_error(what, err);
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errno);
  }

  // Make the new name itself durable; the new file is in place either way.
  (void)sync_folder(folder);
  return true;
}

}  // namespace

Status sync_folder(const fs::path& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return os_error("opening " + folder.string(), errno);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0 && err != EINVAL && err != EROFS) return os_error("syncing " + folder.string(), err);
  return ok_status();
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  VORLEN_TRY(write_and_place(path, bytes, mode, /*exclusive=*/false));
  return ok_status();
}

Result<bool> write_file_exclusive(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_and_place(path, bytes, mode, /*exclusive=*/true);
}

Status create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return ok_status();
    return os_error("creating " + path.string(), errno);
  }
  Fd file(fd);
  if (::fchmod(file.get(), kPrivateFileMode) != 0)
    return os_error("creating " + path.string(), errno);
  return ok_status();
}

Status set_file_mode(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0)
    return os_error("changing the mode of " + path.string(), errno);
  return ok_status();
}

Result<unsigned> file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error("reading " + path.string(), errno);
  return static_cast<unsigned>(st.st_mode & 07777);
}

namespace {

// Appends what is left to read of `fd` to `out`. False once `out` holds more
// than `limit` bytes, where the read stops.
Result<bool> read_to_end(int fd, const fs::path& path, std::string& out,
                         std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max()) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("reading " + path.string(), errno);
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("reading " + path.string(), errno);
  Fd file(fd);
  std::string out;
  VORLEN_TRY(read_to_end(file.get(), path, out));
  return out;
}

namespace {

// The stamp of a file whose status was read in one call: its time and its
// inode from the same moment.
FileStamp stamp_of(const struct stat& st) {
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileStamp{std::chrono::file_clock::from_sys(
                       std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch)),
                   static_cast<std::uintmax_t>(st.st_ino), static_cast<std::uintmax_t>(st.st_size)};
}

// Opens a file of the program's own for reading, only when it is an
// ordinary file; see read_own_file.
Result<Fd> open_own_file(const fs::path& path) {
  const std::string what = "reading " + path.string();
  // Without blocking: a pipe in the file's place would hold the open (and
  // whoever waits on it, a start for one) until something wrote to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(what, errno);
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(what, errno);
  if (!S_ISREG(st.st_mode)) return Error::wrap(what, Error(std::string(kNotOrdinaryFile)));
  // Reads of an ordinary file never wait anyway; the flag is dropped so
  // that whoever reads it sees the usual behaviour.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return os_error(what, errno);
  }
  return file;
}

}  // namespace

Result<std::string> read_own_file(const fs::path& path) {
  Fd file = VORLEN_TRY(open_own_file(path));
  std::string out;
  VORLEN_TRY(read_to_end(file.get(), path, out));
  return out;
}

Result<std::string> read_own_file_tail(const fs::path& path, std::uintmax_t most) {
  Fd file = VORLEN_TRY(open_own_file(path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error("reading " + path.string(), errno);
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  off_t at = static_cast<off_t>(size > most ? size - most : 0);
  std::string out;
  char buf[65536];
  // What is appended while the tail is read is left for the next read.
  while (out.size() < most) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buf, most - out.size()));
    ssize_t n = ::pread(file.get(), buf, want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("reading " + path.string(), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

Status overwrite_with_zeros(const fs::path& path) {
  std::string what = "overwriting " + path.string();
  // No O_TRUNC: the point is to write over the blocks the file holds now.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(what, errno);
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(what, errno);
  if (!S_ISREG(st.st_mode)) return os_error(what, EINVAL);
  static const std::string zeros(65536, '\0');
  for (off_t left = st.st_size; left > 0;) {
    std::size_t n =
        static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
    if (Status w = write_all(file.get(), std::string_view(zeros.data(), n)); !w) {
      return Error::wrap(what, w.error());
    }
    left -= static_cast<off_t>(n);
  }
  if (::fsync(file.get()) != 0) return os_error(what, errno);
  if (file.close() != 0) return os_error(what, errno);
  return ok_status();
}

Result<std::optional<std::string>> read_file_at_most(const fs::path& path, std::uintmax_t limit) {
  Fd file = VORLEN_TRY(open_own_file(path));
  // The size of the file opened, not of whatever the name points at now.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error("reading " + path.string(), errno);
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return std::optional<std::string>();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  // A file that grows while it is read is as much too big.
  if (!VORLEN_TRY(read_to_end(file.get(), path, out, limit))) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<FilePiece>> read_file_piece(const fs::path& path, std::uintmax_t offset,
                                                 std::size_t length, std::uintmax_t limit) {
  Fd file = VORLEN_TRY(open_own_file(path));
  const std::string what = "reading " + path.string();
  // A replace by rename leaves the file opened as it was; a write in place
  // shows in its stamp, taken before and after the read.
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return os_error(what, errno);
    FilePiece out;
    out.size = static_cast<std::uintmax_t>(st.st_size);
    if (out.size > limit) return std::optional<FilePiece>();
    out.stamp = stamp_of(st);
    if (offset < out.size) {
      // A file cut short meanwhile gives what is left.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uintmax_t>(length, out.size - offset));
      out.bytes.resize(want);
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(file.get(), out.bytes.data() + got, want - got,
                            static_cast<off_t>(offset + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return os_error(what, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      out.bytes.resize(got);
    }
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) return os_error(what, errno);
    if (stamp_of(after) == out.stamp) return std::optional<FilePiece>(std::move(out));
    if (tries == kTries) {
      out.stamp.reset();
      return std::optional<FilePiece>(std::move(out));
    }
  }
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

}  // namespace vorlen
