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

// "<64 hex digits of what the key was started for> <size, 8 digits>\n", and
// for an upload begun in a temporary chat " <that chat's conversation, 19
// digits>" before the line's end: such an upload goes with that chat when
// it closes. A header without it (an ordinary chat's, or one written before
// headers named a chat) goes on into the chat current when it is whole.
constexpr std::size_t kDigestChars = 64;
constexpr std::size_t kSizeDigits = 8;
constexpr std::size_t kWhatChars = kDigestChars + 1 + kSizeDigits;
constexpr std::size_t kHeaderBytes = kWhatChars + 1;
constexpr std::size_t kChatDigits = 19;
constexpr std::size_t kChatHeaderBytes = kWhatChars + 1 + kChatDigits + 1;
static_assert(kMaxUploadBytes < 100'000'000, "the size field holds 8 digits");
constexpr std::string_view kPartSuffix = ".part";

// One lock for every gathered upload: a piece's work under it is a small
// write and a flush; storing the whole file happens outside it. The
// database's lock is only ever taken inside it, never the other way round.
std::mutex gathering;

std::string header_of(std::string_view what, std::int64_t total, std::int64_t chat = 0) {
  char size[kSizeDigits + 2];
  std::snprintf(size, sizeof size, "%08lld", static_cast<long long>(total));
  std::string header = std::string(what) + " " + size;
  if (chat > 0) {
    char named[kChatDigits + 2];
    std::snprintf(named, sizeof named, " %019lld", static_cast<long long>(chat));
    header += named;
  }
  return header + "\n";
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a gathered upload's first bytes (up to kChatHeaderBytes of them) say
// of it; none when they are no header of ours.
struct Head {
  std::size_t bytes = 0;
  std::int64_t total = 0;
  std::int64_t chat = 0;  // the temporary chat it began in; 0: none
};
std::optional<Head> head_of(std::string_view first) {
  if (first.size() < kHeaderBytes || first[kDigestChars] != ' ' ||
      !all_digits(first.substr(kDigestChars + 1, kSizeDigits))) {
    return std::nullopt;
  }
  Head h;
  h.total = std::atoll(std::string(first.substr(kDigestChars + 1, kSizeDigits)).c_str());
  if (first[kWhatChars] == '\n') {
    h.bytes = kHeaderBytes;
    return h;
  }
  if (first.size() < kChatHeaderBytes || first[kWhatChars] != ' ' ||
      first[kChatHeaderBytes - 1] != '\n' ||
      !all_digits(first.substr(kWhatChars + 1, kChatDigits))) {
    return std::nullopt;
  }
  h.chat = std::atoll(std::string(first.substr(kWhatChars + 1, kChatDigits)).c_str());
  if (h.chat <= 0) return std::nullopt;
  h.bytes = kChatHeaderBytes;
  return h;
}

Error system_error(std::string_view doing) {
  return Error(std::string(doing) + ": " + std::strerror(errno));
}

// A gathered upload's file, open for writing, with its header, how many
// bytes of the upload it holds and the temporary chat it began in (0: none).
struct Gathered {
  Fd fd;
  std::string header;
  std::int64_t held = 0;
  std::int64_t chat = 0;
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
  std::string first(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kChatHeaderBytes),
                    '\0');
  VORLEN_TRY(read_exactly(g.fd.get(), first.data(), first.size(), 0));
  std::optional<Head> head = head_of(first);
  bool sound = false;
  if (head) {
    g.header = first.substr(0, head->bytes);
    g.held = static_cast<std::int64_t>(st.st_size) - static_cast<std::int64_t>(head->bytes);
    g.chat = head->chat;
    sound = g.held <= head->total;
  }
  if (!sound) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::optional<Gathered>();
  }
  return std::optional<Gathered>(std::move(g));
}

// What the start of the file says of itself; none when it says nothing.
std::optional<Head> head_at(const fs::path& path) {
  auto first = read_file_piece(path, 0, kChatHeaderBytes, kMaxUploadBytes + kChatHeaderBytes);
  if (!first.ok() || !*first) return std::nullopt;
  return head_of(first.value()->bytes);
}

// Whether the file at `path` of `size` bytes is a whole upload.
bool gathered_whole(const fs::path& path, std::uintmax_t size) {
  std::optional<Head> head = head_at(path);
  return head && size == head->bytes + static_cast<std::uintmax_t>(head->total);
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

// Whether `conversation` is a temporary chat still open: the uploads begun
// in it are its own until then.
Result<bool> temporary_chat_open(db::Connection& c, std::int64_t conversation) {
  return VORLEN_TRY(c.query_value<std::int64_t>(
             "SELECT EXISTS(SELECT 1 FROM conversations v JOIN sessions s ON s.id=v.session_id "
             "WHERE v.id=? AND v.temporary<>0 AND s.ended_at IS NULL)",
             {conversation})) != 0;
}

// Lets go of the uploads begun in a temporary chat that has closed, or of
// every upload begun in a temporary chat (`every`: their village went).
// Called with `gathering` held, so no piece is half written meanwhile.
void let_go_of_temporary_uploads(CoreState& state, const fs::path& dir, bool every) {
  bool removed = false;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code e;
    if (!fs::is_regular_file(fs::symlink_status(p, e)) ||
        !is_gathered_name(p.filename().string())) {
      continue;
    }
    std::optional<Head> head = head_at(p);
    if (!head || head->chat == 0) continue;
    if (!every) {
      auto db = state.lock_db();
      auto open = temporary_chat_open(*db, head->chat);
      // Kept when the store can't tell: the next end or start looks again.
      if (!open.ok() || open.value()) continue;
    }
    removed = fs::remove(p, e) || removed;
  }
  if (removed) (void)sync_folder(dir);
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
  let_go_of_temporary_uploads(state, upload_pieces_dir(state), false);
}

void let_go_of_closed_chats_uploads(CoreState& state) {
  std::lock_guard<std::mutex> lock(gathering);
  let_go_of_temporary_uploads(state, upload_pieces_dir(state), false);
}

void let_go_of_temporary_chats_uploads(CoreState& state) {
  std::lock_guard<std::mutex> lock(gathering);
  let_go_of_temporary_uploads(state, upload_pieces_dir(state), true);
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

  const std::string digest =
      db::request_digest({std::to_string(p.agent_id), p.name, std::to_string(p.total)});
  const std::string what = header_of(digest, p.total);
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
  std::int64_t chat = 0;
  ino_t gathered_file = 0;
  {
    std::lock_guard<std::mutex> lock(gathering);
    std::optional<Gathered> g = VORLEN_TRY(open_gathered(path));
    if (g && g->chat != 0 && !VORLEN_TRY([&] {
          auto db = state.lock_db();
          return temporary_chat_open(*db, g->chat);
        }())) {
      // Begun in a temporary chat that has closed since: nothing of it is
      // held any more (its end lets go of it too; this is in case that
      // came too late).
      g.reset();
      fs::remove(path, ec);
      (void)sync_folder(dir);
    }
    if (!g) {
      // Only the first piece starts an upload; any other is told to go on
      // from the start (its upload was let go, or never began here).
      if (p.offset > 0 || (size == 0 && p.total > 0)) return PieceAnswer{};
      // An upload begun in a temporary chat is that chat's: its header
      // names it, so that it goes when the chat closes.
      chat = VORLEN_TRY([&]() -> Result<std::int64_t> {
        auto db = state.lock_db();
        std::int64_t conversation = VORLEN_TRY(work::current_conversation(*db, p.agent_id));
        bool temporary =
            VORLEN_TRY(db->query_value<std::int64_t>(
                "SELECT temporary FROM conversations WHERE id=?", {conversation})) != 0;
        return temporary ? conversation : 0;
      }());
      VORLEN_TRY(create_private_dir(dir));
      tidy(dir, {}, true);
      VORLEN_TRY(write_file_exclusive(path, header_of(digest, p.total, chat)));
      g = VORLEN_TRY(open_gathered(path));
      if (!g) return Error("an upload could not be started");
    }
    if (g->header.compare(0, kWhatChars, what, 0, kWhatChars) != 0) {
      return Error("that key was already used for another file");
    }
    held = g->held;
    chat = g->chat;
    const auto data_at = static_cast<off_t>(g->header.size());
    int fd = g->fd.get();
    if (p.offset <= held && held < p.offset + size) {
      std::string_view fresh(*bytes);
      fresh.remove_prefix(static_cast<std::size_t>(held - p.offset));
      VORLEN_TRY(write_exactly(fd, fresh, data_at + static_cast<off_t>(held)));
      // Answered only once on disk: what the answer counts survives a stop.
      if (::fsync(fd) != 0) return system_error("keeping a piece of an upload");
      held = p.offset + size;
    } else {
      // Still in use: not let go as an old upload.
      (void)::futimens(fd, nullptr);
    }
    if (held == p.total) {
      whole.emplace(static_cast<std::size_t>(p.total), '\0');
      VORLEN_TRY(read_exactly(fd, whole->data(), whole->size(), data_at));
      struct stat st {};
      if (::fstat(fd, &st) == 0) gathered_file = st.st_ino;
    }
  }
  if (!whole) return PieceAnswer{std::nullopt, held};
  // Whether the gathered bytes are still where the last piece left them: a
  // temporary chat's end lets go of them (under `gathering`) before a chat
  // can take its conversation's id again.
  auto still_gathered = [&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_ino == gathered_file;
  };
  // An upload begun in a temporary chat is kept only in that chat, while it
  // is open; one whose chat closed meanwhile is let go, and its next piece
  // starts over.
  KeepsInto keeps_into;
  if (chat != 0) {
    keeps_into = [&](db::Connection& c, std::int64_t conversation) -> Result<bool> {
      if (conversation != chat || !VORLEN_TRY(temporary_chat_open(c, chat))) return false;
      return still_gathered();
    };
  }
  // Stored as a whole upload with the same key is: once, whichever of two
  // last pieces (one sent again after a stall) comes first.
  std::optional<Attachment> stored =
      VORLEN_TRY(store_attachment_bytes_if(state, p.agent_id, p.name, *whole, p.key, keeps_into));
  // Its bytes now lie in its own file alone; a stop before this is tidied
  // by the next start.
  {
    std::lock_guard<std::mutex> lock(gathering);
    if (still_gathered()) {
      fs::remove(path, ec);
      (void)sync_folder(dir);
    }
  }
  if (!stored) return PieceAnswer{};
  return PieceAnswer{std::move(stored), held};
}

}  // namespace vorlen::attach
