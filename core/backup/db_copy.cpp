// Private temporary files and the cleaned copy of the live database; see
// backup_internal.h.
//
// The copy is written by SQLite's VACUUM INTO onto an empty file that was
// created exclusively with mode 0600 beforehand: the name cannot be shared
// with another backup running at the same moment, and the copy (which holds
// the whole settlement) is never readable by other users, even for the
// moment before it is cleaned.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/db/copies.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/platform/os_error.h"
#include "core/state/state.h"

namespace vorlen::backup::detail {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> counter{0};
constexpr int kMaxClaimTries = 1000;

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

std::function<Status(std::string_view)>& fault_hook() {
  static std::function<Status(std::string_view)> hook;
  return hook;
}

}  // namespace

std::string unique_name(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + file_stamp() + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + std::string(suffix);
}

Result<fs::path> claim_unique_file(const fs::path& folder, std::string_view prefix,
                                   std::string_view suffix) {
  for (int i = 0; i < kMaxClaimTries; ++i) {
    fs::path path = folder / unique_name(prefix, suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return os_error("creating " + db::lossy_path_string(path), errno);
  }
  return Error("no free name for a temporary file in " + db::lossy_path_string(folder));
}

void at_step(std::string_view step) {
  // For the tests that stop the whole program at a step: with
  // VORLEN_CUT_AT_STEP=<step> (or <step>@<n>, the n-th time it is reached)
  // in the environment the program kills itself there with SIGKILL, or
  // asks itself to stop (SIGTERM, and the step goes on) when
  // VORLEN_CUT_WITH=SIGTERM.
  static const int with = [] {
    const char* v = std::getenv("VORLEN_CUT_WITH");
    return v && std::string_view(v) == "SIGTERM" ? SIGTERM : SIGKILL;
  }();
  static const std::pair<std::string, long> cut = [] {
    const char* v = std::getenv("VORLEN_CUT_AT_STEP");
    std::string at = v ? v : "";
    long nth = 1;
    if (std::size_t mark = at.rfind('@'); mark != std::string::npos) {
      nth = std::strtol(at.c_str() + mark + 1, nullptr, 10);
      at.resize(mark);
    }
    return std::pair(at, nth);
  }();
  static std::atomic<long> reached{0};
  if (!cut.first.empty() && step == cut.first && reached.fetch_add(1) + 1 == cut.second) {
    ::kill(::getpid(), with);
  }
  if (step_hook()) step_hook()(step);
}

void set_step_hook(std::function<void(std::string_view step)> hook) {
  step_hook() = std::move(hook);
}

Status fault_at(std::string_view step) {
  if (fault_hook()) return fault_hook()(step);
  return ok_status();
}

void set_fault_hook(std::function<Status(std::string_view step)> hook) {
  fault_hook() = std::move(hook);
}

std::optional<std::string> read_own_file(const fs::path& path, std::size_t limit) {
  // Without blocking: a pipe in the file's place would hold the open (and
  // the start) until something wrote to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is as much too big.
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

Status check_data_folder(CoreState& state) {
  auto db = state.lock_db();
  if (db->is_open() && db->file_has_moved()) return Error(std::string(db::kDataFolderGone));
  return ok_status();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Status move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return os_error(
        "cannot move " + db::lossy_path_string(from) + " to " + db::lossy_path_string(to), ec);
  }
  return ok_status();
}

Result<fs::path> cleaned_database_copy(CoreState& state, const fs::path& folder,
                                       std::string_view prefix) {
  // A copy of a file that was deleted with its folder would look like a
  // backup of the settlement, with nothing of what came after in it.
  VORLEN_TRY(check_data_folder(state));
  fs::path copy = VORLEN_TRY(claim_unique_file(folder, prefix, ".sqlite"));
  {
    auto db = state.lock_db();
    auto done = db->execute("VACUUM INTO ?", {db::lossy_path_string(copy)});
    if (!done) {
      remove_quietly(copy);
      return done.error();
    }
  }
  // The cleaning runs on the copy alone, with a connection of its own; the
  // live database and its lock are not involved.
  Status cleaned = [&]() -> Status {
    auto c = VORLEN_TRY(db::Connection::open(db::lossy_path_string(copy)));
    VORLEN_TRY(c.exec("DELETE FROM devices; DELETE FROM pair_codes;"));
    VORLEN_TRY(db::leave_out_temporary_chats(c));
    return c.exec("VACUUM;");
  }();
  if (!cleaned) {
    remove_quietly(copy);
    return cleaned.error();
  }
  return copy;
}

}  // namespace vorlen::backup::detail
