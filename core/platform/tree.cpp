// Folder trees without following links, on *at() calls; see tree.h.
#include "core/platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/platform/fd.h"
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

Status copy_file_at(int from_dir, int to_dir, const std::string& name, const std::string& where,
                    mode_t mode, bool& copied) {
  copied = false;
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
  Fd out(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode & 0777));
  if (!out.ok()) {
    if (errno == EEXIST) return ok_status();  // never overwrite
    return os_error("copying " + where, errno);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("copying " + where, errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_error("copying " + where, errno);
      }
      done += w;
    }
  }
  copied = true;
  return ok_status();
}

Status copy_dir(int from_dir, int to_dir, const std::string& where, std::string_view skip,
                int depth, std::uint64_t& count) {
  if (depth > kMaxTreeDepth) return too_deep(where);
  auto names = VORLEN_TRY(list_names(from_dir, where));
  for (const std::string& name : names) {
    if (name == skip) continue;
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
      if (::mkdirat(to_dir, name.c_str(), kDirMode) != 0 && errno != EEXIST) {
        return os_error("copying " + here, errno);
      }
      Fd sub_to(::openat(to_dir, name.c_str(), kDirFlags));
      if (!sub_to.ok()) return os_error("copying " + here, errno);
      VORLEN_TRY(copy_dir(sub_from.get(), sub_to.get(), here, skip, depth + 1, count));
    } else if (S_ISREG(st.st_mode)) {
      bool copied = false;
      VORLEN_TRY(copy_file_at(from_dir, to_dir, name, here, st.st_mode, copied));
      if (copied) ++count;
    }
  }
  return ok_status();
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
