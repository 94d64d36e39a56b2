// Folder trees without following links, on *at() calls; see tree.h.
#include "core/platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/platform/fd.h"
#include "core/platform/file_names.h"
#include "core/platform/os_error.h"

namespace vorlen {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kDirMode = 0700;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in an open folder, read through a duplicate of its descriptor
// (closedir closes what it was given).
Result<std::vector<std::string>> list_names(int dir_fd, const std::string& where) {
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return os_error("listing " + where, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return os_error("listing " + where, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return os_error("listing " + where, err);
  return names;
}

Status too_deep(const std::string& where) {
  return os_error("entering " + where + " (folders nested too deeply)", ELOOP);
}

// Empties the folder open as `dir_fd`, `depth` levels below the top.
Status empty_dir(int dir_fd, const std::string& where, int depth) {
  if (depth > kMaxTreeDepth) return too_deep(where);
  auto names = VORLEN_TRY(list_names(dir_fd, where));
  for (const std::string& name : names) {
    std::string here = where + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return os_error("removing " + here, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir_fd, name.c_str(), kDirFlags));
      if (!sub.ok()) return os_error("removing " + here, errno);
      VORLEN_TRY(empty_dir(sub.get(), here, depth + 1));
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return os_error("removing " + here, errno);
      }
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return os_error("removing " + here, errno);
    }
  }
  return ok_status();
}

// Folders a copy made or wrote names into are flushed once their entries
// are all there; some file systems cannot sync a folder, which is no error.
Status sync_dir(int dir_fd, const std::string& where) {
  if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != EROFS) {
    return os_error("copying " + where, errno);
  }
  return ok_status();
}

// The start of the temporary name a file is written under where the file
// system makes no unnamed files: ".<name>" + kCopyTempMark + "<pid>-<n>".
constexpr std::string_view kCopyTempMark = ".dunmir-copy-";

std::atomic<bool> temp_names_only{false};

// Called once a file's bytes are about to be written, for tests that hold a
// copy there; set before any copy runs.
std::function<void()> file_opened_hook;

// For the tests that kill the whole program in the middle of a copy: with
// VORLEN_CUT_AT_COPIED_FILE=<n> in the environment the program kills itself
// with SIGKILL once the n-th file its copies write is open, before its
// bytes are written.
void cut_at_opened_file() {
  static const long at = [] {
    const char* v = std::getenv("VORLEN_CUT_AT_COPIED_FILE");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  static std::atomic<long> opened{0};
  if (at > 0 && opened.fetch_add(1) + 1 == at) ::kill(::getpid(), SIGKILL);
}

// The numbers of this process's temporary names that a copy is writing
// now. A number joins before its file is made and leaves once the name is
// gone, so a temporary name of this process whose number is not here is a
// leftover: of a copy whose name could not be removed, or of an earlier run
// that had the same pid.
std::mutex in_flight_mutex;
std::unordered_set<unsigned> in_flight;

void begin_temp(unsigned n) {
  std::lock_guard<std::mutex> l(in_flight_mutex);
  in_flight.insert(n);
}

void end_temp(unsigned n) {
  std::lock_guard<std::mutex> l(in_flight_mutex);
  in_flight.erase(n);
}

// Whether the temporary name `name` (of the form `hidden_temp_name` makes)
// belongs to a copy still writing it in this process.
bool temp_in_flight(std::string_view name) {
  std::string_view tail = name.substr(name.rfind(kCopyTempMark) + kCopyTempMark.size());
  std::size_t dash = tail.find('-');
  long pid = 0;
  unsigned n = 0;
  auto p = std::from_chars(tail.data(), tail.data() + dash, pid);
  auto q = std::from_chars(tail.data() + dash + 1, tail.data() + tail.size(), n);
  // A number too large to parse was never one of ours.
  if (p.ec != std::errc() || q.ec != std::errc() || pid != ::getpid()) return false;
  std::lock_guard<std::mutex> l(in_flight_mutex);
  return in_flight.contains(n);
}

// Removes from the folder `dir` the temporary names that copies killed
// while writing left behind, which nothing else would ever remove: only
// regular files of exactly that form, never through a link, and never one
// a copy of this process is writing. Another process of ours never writes
// into the same folder (the data folder has one instance at a time). What
// can't be removed now stays for a later copy; the copy goes on.
void remove_cut_temps(int dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!is_hidden_temp_name(name, kCopyTempMark)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (temp_in_flight(name)) continue;
    (void)::unlinkat(dir, name.c_str(), 0);
  }
}

bool unnamed_files_usable() {
  // An unnamed file is named through its descriptor's entry in /proc.
  static const bool proc_fds = ::access("/proc/self/fd", F_OK) == 0;
  return proc_fds && !temp_names_only.load();
}

// A file being written for `name` in the folder `dir`: unnamed where the
// file system can, else under a temporary name of its own, which goes again
// unless the file gets its name. A kill can leave a temporary name behind;
// copies pass such names over.
class NewFile {
 public:
  NewFile(int dir, std::string where) : dir_(dir), where_(std::move(where)) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    if (temp_number_) end_temp(*temp_number_);
  }

  int fd() const { return fd_.get(); }

  Status open(const std::string& name, mode_t mode) {
    if (unnamed_files_usable()) {
      fd_ = Fd(::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
      if (fd_.ok()) return ok_status();
      // EISDIR and EINVAL where the kernel, EOPNOTSUPP where the file
      // system, knows no unnamed files.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno);
    }
    static std::atomic<unsigned> counter{0};
    // O_EXCL: a leftover of a copy cut short, or anything else under the
    // name, is never written through; the next name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const unsigned n = counter.fetch_add(1);
      std::string temp = hidden_temp_name(name, kCopyTempMark, ::getpid(), n);
      // In flight before the name exists, so no other copy takes it for a
      // leftover.
      begin_temp(n);
      fd_ = Fd(
          ::openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (fd_.ok()) {
        temp_ = std::move(temp);
        temp_number_ = n;
        return ok_status();
      }
      const int err = errno;
      end_temp(n);
      if (err != EEXIST) return fail(err);
    }
    return fail(EEXIST);
  }

  // Flushes the bytes, then gives the file the name `name` unless something
  // has it already: false then, and nothing is named.
  Result<bool> place(const std::string& name) {
    // The name stands for whole bytes only once they are on the disk: the
    // caller lets go of the source (a removal deletes it, a merge its mark)
    // once the copy is done.
    if (::fdatasync(fd_.get()) != 0 && errno != EINVAL) return fail(errno);
    int rc = 0;
    if (temp_.empty()) {
      // Linked by its /proc entry: linkat never replaces a name.
      std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      rc = ::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      rc = ::renameat2(dir_, temp_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL) {
        // A file system that cannot rename without replacing links instead.
        rc = ::linkat(dir_, temp_.c_str(), dir_, name.c_str(), 0);
      } else if (rc == 0) {
        temp_.clear();
      }
    }
    if (rc != 0) {
      if (errno == EEXIST) return false;
      return fail(errno);
    }
    return true;
  }

  Error fail(int err) const { return os_error("copying " + where_, err); }

 private:
  int dir_;
  std::string where_;
  Fd fd_;
  std::string temp_;                     // empty for an unnamed file, and once renamed
  std::optional<unsigned> temp_number_;  // in flight until this file is done with
};

Status copy_bytes(int in, int out, const NewFile& file) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file.fail(errno);
    }
    if (n == 0) return ok_status();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return file.fail(errno);
      }
      done += w;
    }
  }
}

// A file is written whole before it gets its name, so that a copy cut in
// the middle of it (a kill, a full disk) leaves no part of it under the
// name, which a copy done again would pass over as copied.
Status copy_file_at(int from_dir, int to_dir, const std::string& name, const std::string& where,
                    mode_t mode, bool& copied) {
  copied = false;
  struct stat there {};
  if (::fstatat(to_dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return ok_status();
  if (errno != ENOENT) return os_error("copying " + where, errno);
  // O_NONBLOCK: should the entry have become a FIFO since it was looked at,
  // opening it returns at once and the check below passes it over.
  Fd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) {
    if (errno == ELOOP || errno == ENOENT) return ok_status();  // became a link, or went
    return os_error("copying " + where, errno);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error("copying " + where, errno);
  if (!S_ISREG(st.st_mode)) return ok_status();
  NewFile out(to_dir, where);
  VORLEN_TRY(out.open(name, mode & 0777));
  cut_at_opened_file();
  if (file_opened_hook) file_opened_hook();
  VORLEN_TRY(copy_bytes(in.get(), out.fd(), out));
  copied = VORLEN_TRY(out.place(name));  // false: never overwrite
  return ok_status();
}

Status copy_dir(int from_dir, int to_dir, const std::string& where, std::string_view skip,
                int depth, std::uint64_t& count) {
  if (depth > kMaxTreeDepth) return too_deep(where);
  auto names = VORLEN_TRY(list_names(from_dir, where));
  // What an earlier copy into this folder left when it was killed goes
  // first; a folder that can't be listed is no reason to stop the copy.
  if (auto there = list_names(to_dir, where); there.ok()) remove_cut_temps(to_dir, there.value());
  bool changed = false;
  for (const std::string& name : names) {
    // A temporary name a copy cut short left behind holds part of a file.
    if (name == skip || is_hidden_temp_name(name, kCopyTempMark)) continue;
    std::string here = where + "/" + name;
    struct stat st {};
    if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return os_error("copying " + here, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub_from(::openat(from_dir, name.c_str(), kDirFlags));
      if (!sub_from.ok()) {
        if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) continue;
        return os_error("copying " + here, errno);
      }
      if (::mkdirat(to_dir, name.c_str(), kDirMode) == 0) {
        changed = true;
      } else if (errno != EEXIST) {
        return os_error("copying " + here, errno);
      }
      Fd sub_to(::openat(to_dir, name.c_str(), kDirFlags));
      if (!sub_to.ok()) return os_error("copying " + here, errno);
      VORLEN_TRY(copy_dir(sub_from.get(), sub_to.get(), here, skip, depth + 1, count));
    } else if (S_ISREG(st.st_mode)) {
      bool copied = false;
      VORLEN_TRY(copy_file_at(from_dir, to_dir, name, here, st.st_mode, copied));
      if (copied) {
        ++count;
        changed = true;
      }
    }
  }
  return changed ? sync_dir(to_dir, where) : ok_status();
}

}  // namespace

Status remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return os_error("removing " + path.string(), errno);
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(path.c_str(), kDirFlags));
    if (!dir.ok()) return os_error("removing " + path.string(), errno);
    VORLEN_TRY(empty_dir(dir.get(), path.string(), 1));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return os_error("removing " + path.string(), errno);
    }
    return ok_status();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error("removing " + path.string(), errno);
  }
  return ok_status();
}

Result<std::uint64_t> copy_tree(const fs::path& from, const fs::path& to, std::string_view skip) {
  Fd src(::open(from.c_str(), kDirFlags));
  if (!src.ok()) return os_error("copying " + from.string(), errno);
  Fd dst(::open(to.c_str(), kDirFlags));
  if (!dst.ok()) return os_error("copying into " + to.string(), errno);
  std::uint64_t count = 0;
  VORLEN_TRY(copy_dir(src.get(), dst.get(), from.string(), skip, 1, count));
  return count;
}

void set_copy_temporary_names_only(bool on) { temp_names_only.store(on); }

void set_copy_file_opened_hook(std::function<void()> hook) { file_opened_hook = std::move(hook); }

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return os_error("moving " + from.string() + " to " + to.string(), errno);
  }
  return ok_status();
}

Status exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return os_error("swapping " + a.string() + " and " + b.string(), errno);
  }
  return ok_status();
}

Status create_new_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), kDirMode) != 0) return os_error("creating " + path.string(), errno);
  if (::chmod(path.c_str(), kDirMode) != 0) return os_error("creating " + path.string(), errno);
  return ok_status();
}

}  // namespace vorlen
