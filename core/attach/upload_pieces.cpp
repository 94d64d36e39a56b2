// Uploads gathered in pieces; see upload_pieces.h.
#include "core/attach/upload_pieces.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/attach/attach_internal.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/db/kv.h"
#include "core/platform/fd.h"
#include "core/platform/files.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::attach {

namespace fs = std::filesystem;

namespace {

// "<64 hex digits of what the key was started for> <size, 8 digits>\n".
constexpr std::size_t kDigestChars = 64;
constexpr std::size_t kSizeDigits = 8;
constexpr std::size_t kHeaderBytes = kDigestChars + 1 + kSizeDigits + 1;
static_assert(kMaxUploadBytes < 100'000'000, "the size field holds 8 digits");
constexpr std::string_view kPartSuffix = ".part";

// One lock for every gathered upload: a piece's work under it is a small
// write and a flush; storing the whole file happens outside it.
std::mutex gathering;

std::string header_of(std::string_view what, std::int64_t total) {
  char size[kSizeDigits + 2];
  std::snprintf(size, sizeof size, "%08lld\n", static_cast<long long>(total));
  return std::string(what) + " " + size;
}

Error system_error(std::string_view doing) {
  return Error(std::string(doing) + ": " + std::strerror(errno));
}

// A gathered upload's file, open for writing, with its header and how many
// bytes of the upload it holds.
struct Gathered {
  Fd fd;
  std::string header;
  std::int64_t held = 0;
};

Status read_exactly(int fd, char* out, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_error("reading a gathered upload");
    if (got == 0) return Error("a gathered upload ended early");
    out += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return ok_status();
}

Status write_exactly(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return system_error("keeping a piece of an upload");
    bytes.remove_prefix(static_cast<std::size_t>(put));
    at += put;
  }
  return ok_status();
}

// The upload gathered at `path`, or none. A file that is no upload of ours
// (too short for its header, longer than its size says) is let go, so that
// the page starts that upload again rather than meeting it for ever.
Result<std::optional<Gathered>> open_gathered(const fs::path& path) {
  Gathered g;
  g.fd = Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!g.fd.ok()) {
    if (errno == ENOENT) return std::optional<Gathered>();
    return system_error("opening a gathered upload");
  }
  struct stat st {};
  if (::fstat(g.fd.get(), &st) != 0) return system_error("opening a gathered upload");
  if (!S_ISREG(st.st_mode)) return Error(std::string(kNotOrdinaryFile));
  bool sound = static_cast<std::size_t>(st.st_size) >= kHeaderBytes;
  if (sound) {
    g.header.resize(kHeaderBytes);
    VORLEN_TRY(read_exactly(g.fd.get(), g.header.data(), kHeaderBytes, 0));
    g.held = static_cast<std::int64_t>(st.st_size) - static_cast<std::int64_t>(kHeaderBytes);
    long long total = std::atoll(g.header.c_str() + kDigestChars + 1);
    sound = g.header.back() == '\n' && g.held <= total;
  }
  if (!sound) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::optional<Gathered>();
  }
  return std::optional<Gathered>(std::move(g));
}

// What the start of the file says of itself: whether it is whole.
bool gathered_whole(const fs::path& path, std::uintmax_t size) {
  auto head = read_file_piece(path, 0, kHeaderBytes, kMaxUploadBytes + kHeaderBytes);
  if (!head.ok() || !*head || head.value()->bytes.size() != kHeaderBytes) return false;
  long long total = std::atoll(head.value()->bytes.c_str() + kDigestChars + 1);
  return size == kHeaderBytes + static_cast<std::uintmax_t>(total);
}

bool is_gathered_name(const std::string& name) {
  if (name.size() != kDigestChars + kPartSuffix.size() || !name.ends_with(kPartSuffix)) {
    return false;
  }
  return std::all_of(name.begin(), name.begin() + kDigestChars,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lets go of anything that is not an upload (a header left half made by a
// stop), of whole uploads whose key is among `stored` (their file was
// stored, and a stop came before they were let go), of uploads past their
// life, and, when a new one starts, of the oldest while there would be too
// many (a whole one first: it is only kept for a last piece sent again
// after its file could not be stored).
void tidy(const fs::path& dir, const std::set<std::string>& stored, bool making_room) {
  struct Entry {
    fs::path path;
    fs::file_time_type changed;
    bool whole;
  };
  std::vector<Entry> kept;
  auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code e;
    auto status = fs::symlink_status(p, e);
    if (e || fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status) || !is_gathered_name(p.filename().string())) {
      fs::remove(p, e);
      continue;
    }
    auto changed = fs::last_write_time(p, e);
    auto size = fs::file_size(p, e);
    if (e) continue;
    bool whole = gathered_whole(p, size);
    if (whole && stored.contains(p.stem().string())) {
      fs::remove(p, e);
      continue;
    }
    auto life = whole
                    ? std::chrono::duration_cast<fs::file_time_type::duration>(kFinishedUploadLife)
                    : std::chrono::duration_cast<fs::file_time_type::duration>(kGatheredUploadLife);
    if (now - changed > life) {
      fs::remove(p, e);
      continue;
    }
    kept.push_back({p, changed, whole});
  }
  // Finished first, then oldest first.
  std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    if (a.whole != b.whole) return a.whole;
    return a.changed < b.changed;
  });
  const std::size_t most = making_room ? kMaxGatheredUploads - 1 : kMaxGatheredUploads;
  for (std::size_t i = 0; i < kept.size() && kept.size() - i > most; ++i) {
    std::error_code e;
    fs::remove(kept[i].path, e);
  }
}

}  // namespace

fs::path upload_pieces_dir(const CoreState& state) {
  return state.paths.root / "tmp" / "upload-pieces";
}

void tidy_gathered_uploads(CoreState& state) {
  std::set<std::string> stored;
  for (const std::string& key : kept_upload_keys(state)) stored.insert(sha256_hex(key));
  std::lock_guard<std::mutex> lock(gathering);
  tidy(upload_pieces_dir(state), stored, false);
}

Result<PieceAnswer> receive_upload_piece(CoreState& state, const UploadPiece& p) {
  VORLEN_TRY(check_upload_key(p.key));
  if (p.key.empty()) return Error("a file sent in pieces needs its key");
  if (p.total < 0) return Error("a file's size is a number of bytes");
  if (static_cast<std::uint64_t>(p.total) > kMaxUploadBytes) {
    return Error("that file is over " + std::to_string(kMaxUploadBytes >> 20) + " MB");
  }
  if (p.offset < 0 || p.offset > p.total) return Error("that piece lies outside its file");
  // Measured before it is decoded, and again after.
  auto too_large = [] {
    return Error("a piece of a file is at most " + std::to_string(kMaxPieceBytes >> 20) + " MB");
  };
  if (p.data.size() > (kMaxPieceBytes + 2) / 3 * 4) return too_large();
  std::optional<std::string> bytes = base64_decode(p.data);
  if (!bytes) return Error("that file didn't arrive whole");
  if (bytes->size() > kMaxPieceBytes) return too_large();
  const auto size = static_cast<std::int64_t>(bytes->size());
  if (size > p.total - p.offset) return Error("that piece lies outside its file");

  std::string header = header_of(
      db::request_digest({std::to_string(p.agent_id), p.name, std::to_string(p.total)}), p.total);
  fs::path dir = upload_pieces_dir(state);
  fs::path path = dir / (sha256_hex(p.key) + std::string(kPartSuffix));

  // A file already stored under the key has left nothing here: a piece
  // sent again (its answer lost) is answered from the key, as `attach` is.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    auto earlier =
        VORLEN_TRY(upload_under_key(state, p.agent_id, p.name, p.key, p.total, p.offset, *bytes));
    if (earlier) return PieceAnswer{VORLEN_TRY(attachment_info(state, *earlier)), p.total};
  }

  std::optional<std::string> whole;
  std::int64_t held = 0;
  ino_t gathered_file = 0;
  {
    std::lock_guard<std::mutex> lock(gathering);
    std::optional<Gathered> g = VORLEN_TRY(open_gathered(path));
    if (!g) {
      // Only the first piece starts an upload; any other is told to go on
      // from the start (its upload was let go, or never began here).
      if (p.offset > 0 || (size == 0 && p.total > 0)) return PieceAnswer{};
      VORLEN_TRY([&] {
        auto db = state.lock_db();
        return work::current_conversation(*db, p.agent_id);
      }());
      VORLEN_TRY(create_private_dir(dir));
      tidy(dir, {}, true);
      VORLEN_TRY(write_file_exclusive(path, header));
      g = VORLEN_TRY(open_gathered(path));
      if (!g) return Error("an upload could not be started");
    }
    if (g->header != header) return Error("that key was already used for another file");
    held = g->held;
    int fd = g->fd.get();
    if (p.offset <= held && held < p.offset + size) {
      std::string_view fresh(*bytes);
      fresh.remove_prefix(static_cast<std::size_t>(held - p.offset));
      VORLEN_TRY(write_exactly(fd, fresh, static_cast<off_t>(kHeaderBytes + held)));
      // Answered only once on disk: what the answer counts survives a stop.
      if (::fsync(fd) != 0) return system_error("keeping a piece of an upload");
      held = p.offset + size;
    } else {
      // Still in use: not let go as an old upload.
      (void)::futimens(fd, nullptr);
    }
    if (held == p.total) {
      whole.emplace(static_cast<std::size_t>(p.total), '\0');
      VORLEN_TRY(read_exactly(fd, whole->data(), whole->size(), kHeaderBytes));
      struct stat st {};
      if (::fstat(fd, &st) == 0) gathered_file = st.st_ino;
    }
  }
  if (!whole) return PieceAnswer{std::nullopt, held};
  // Stored as a whole upload with the same key is: once, whichever of two
  // last pieces (one sent again after a stall) comes first.
  Attachment stored = VORLEN_TRY(store_attachment_bytes(state, p.agent_id, p.name, *whole, p.key));
  // Its bytes now lie in its own file alone; a stop before this is tidied
  // by the next start.
  {
    std::lock_guard<std::mutex> lock(gathering);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == gathered_file) {
      fs::remove(path, ec);
      (void)sync_folder(dir);
    }
  }
  return PieceAnswer{std::move(stored), held};
}

}  // namespace vorlen::attach
