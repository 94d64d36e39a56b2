// Storing, listing and reading back attachments; see attach.h.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>

#include "core/attach/attach.h"
#include "core/attach/attach_internal.h"
#include "core/attach/extract.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/hex.h"
#include "core/base/random.h"
#include "core/base/registered.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/db/made_files.h"
#include "core/db/sessions.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::attach {

namespace fs = std::filesystem;

namespace {

constinit Registered<PdfReader> reader_slot;

// How long an upload's key is kept: as long as a message's, whose retry
// names the file it made.
constexpr db::RequestKeys kUploadKeys{"upload_key:", 30};

// What an upload with a key asked for: the agent, the name as given and the
// bytes (by their own digest, so the request's stays small).
std::string upload_digest(std::int64_t agent_id, std::string_view name, std::string_view bytes) {
  return db::request_digest({std::to_string(agent_id), name, sha256_hex(bytes)});
}

constinit Registered<std::function<void(std::string_view)>> step_slot;

// Keyed uploads look for their earlier one and keep theirs one at a time,
// and an upload's row and its file's rename go together under it, so that
// a retry never sees a kept row whose file is still being put in place.
std::mutex& upload_lock() {
  static std::mutex m;
  return m;
}

// The attachment an earlier upload with `key` made, when it is still in the
// agent's current chat and its file is the one the key stored, whole; none
// when there was none, or when it has gone since (its chat closed or
// removed, its file gone, its id taken by another upload), so that the file
// is stored again under the same key. Called with `upload_lock` held.
Result<std::optional<std::int64_t>> earlier_upload(CoreState& state, std::string_view key,
                                                   std::string_view digest, std::int64_t agent_id,
                                                   const std::string& name,
                                                   const std::string& bytes) {
  struct Found {
    std::int64_t id = 0;
    db::AttachmentFileRow file;
  };
  auto found = VORLEN_TRY([&]() -> Result<std::optional<Found>> {
    auto db = state.lock_db();
    auto earlier = db::request_key_get(*db, kUploadKeys, key, digest);
    if (!earlier.ok()) {
      if (earlier.error().render() == db::kKeyReused)
        return Error("that key was already used for another file");
      return earlier.error();
    }
    if (!*earlier) return std::optional<Found>();
    std::int64_t conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
    auto row = VORLEN_TRY(db->query_opt(
        "SELECT " + std::string(db::kAttachmentFileColumns) +
            " FROM attachments WHERE id=? AND conversation_id=? AND "
            "agent_id=? AND name=? AND size=?",
        {**earlier, conversation, agent_id, name, static_cast<std::int64_t>(bytes.size())}));
    if (!row) return std::optional<Found>();
    return std::optional<Found>(Found{**earlier, VORLEN_TRY(db::attachment_file_row(*row))});
  }());
  if (!found) return std::optional<std::int64_t>();
  fs::path file = db::made_attachment_file(state.paths.root, found->file);
  if (file.empty()) return std::optional<std::int64_t>();
  auto stored = read_file_at_most(file, kMaxUploadBytes);
  if (!stored.ok() || !stored.value() || *stored.value() != bytes) {
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(found->id);
}

// Writes a new file (never one that exists) and flushes it to the disk.
Status write_new_file(const fs::path& path, std::string_view bytes) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return os_error("writing " + path.string(), errno);
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return os_error("writing " + path.string(), err);
  return ok_status();
}

// Flushes a file another writer made (the picture's copy).
bool flush_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Gives `from` the name `to` only when nothing has that name: no upload
// ever takes the place of another's file.
Status rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return ok_status();
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A file system that cannot rename without replacing: link, which
    // never replaces, then let go of the old name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return ok_status();
    }
    err = errno;
  }
  return os_error("writing " + to.string(), err);
}

// The temporary files of an upload, removed unless the upload took them.
struct UploadTemps {
  fs::path file, copy;
  ~UploadTemps() {
    std::error_code ec;
    if (!file.empty()) fs::remove(file, ec);
    if (!copy.empty()) fs::remove(copy, ec);
  }
};

Result<Attachment> attachment_from_row(const db::Row& row) {
  Attachment a;
  a.id = VORLEN_TRY(row.get<std::int64_t>(0));
  a.conversation_id = VORLEN_TRY(row.get<std::int64_t>(1));
  a.agent_id = VORLEN_TRY(row.get<std::int64_t>(2));
  a.name = VORLEN_TRY(row.get<std::string>(3));
  a.kind = VORLEN_TRY(row.get<std::string>(4));
  a.size = VORLEN_TRY(row.get<std::int64_t>(5));
  a.readable = VORLEN_TRY(row.get<bool>(6));
  a.created_at = VORLEN_TRY(row.get<std::string>(7));
  a.read_from_scan = VORLEN_TRY(row.get<bool>(8));
  return a;
}

}  // namespace

void set_pdf_reader(PdfReader reader) { reader_slot.set(std::move(reader)); }

PdfReader pdf_reader() { return reader_slot.get(); }

fs::path attachment_temp_dir(const CoreState& state) { return state.paths.root / "tmp" / "attach"; }

fs::path stored_attachment_path(const CoreState& state, std::string_view stored) {
  return db::attachment_file_path(state.paths.root, stored);
}

void set_upload_step_hook(std::function<void(std::string_view step)> hook) {
  step_slot.set(std::move(hook));
}

void at_upload_step(std::string_view step) {
  if (auto hook = step_slot.get()) hook(step);
}

Status check_upload_key(std::string_view key) {
  if (key.size() > kUploadKeyChars) {
    return Error("a file's key is at most " + std::to_string(kUploadKeyChars) + " characters");
  }
  for (char c : key) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    if (!plain) return Error("a file's key holds only letters, digits, \"-\" and \"_\"");
  }
  return ok_status();
}

Result<Attachment> store_attachment(CoreState& state, std::int64_t agent_id, std::string_view name,
                                    std::string_view data, std::string_view key) {
  VORLEN_TRY(check_upload_key(key));
  std::optional<std::string> bytes = base64_decode(data);
  if (!bytes) return Error("that file didn't arrive whole");
  return store_attachment_bytes(state, agent_id, name, *bytes, key);
}

Result<Attachment> store_attachment_bytes(CoreState& state, std::int64_t agent_id,
                                          std::string_view name, const std::string& decoded,
                                          std::string_view key) {
  auto stored = VORLEN_TRY(store_attachment_bytes_if(state, agent_id, name, decoded, key, {}));
  if (!stored) return Error("that file could not be kept");
  return std::move(*stored);
}

Result<std::optional<Attachment>> store_attachment_bytes_if(CoreState& state, std::int64_t agent_id,
                                                            std::string_view name,
                                                            const std::string& decoded,
                                                            std::string_view key,
                                                            const KeepsInto& keeps_into) {
  VORLEN_TRY(check_upload_key(key));
  const std::string& bytes = decoded;
  if (bytes.size() > kMaxUploadBytes) {
    return Error("that file is over " + std::to_string(kMaxUploadBytes >> 20) + " MB");
  }
  std::string cleaned = clean_attachment_name(name);
  std::string digest = key.empty() ? std::string() : upload_digest(agent_id, name, bytes);

  // The same upload sent again (its answer lost on a slow link, or the page
  // gave up on it while it was still arriving) answers what the first made.
  if (!key.empty()) {
    std::lock_guard hold(upload_lock());
    auto earlier = VORLEN_TRY(earlier_upload(state, key, digest, agent_id, cleaned, bytes));
    if (earlier) return std::optional<Attachment>(VORLEN_TRY(attachment_info(state, *earlier)));
  }

  PdfReader reader = pdf_reader();
  ExtractPlace place;
  place.temp_dir = attachment_temp_dir(state);
  place.pdftotext = reader.program;
  place.pdf_time_limit = reader.time_limit;
  auto extracted = extract_attachment_text(place, cleaned, bytes);
  if (!extracted.ok()) {
    return Error("couldn't read " + echo_text(cleaned) + ": " + extracted.error().render());
  }
  std::optional<std::string> text = std::move(extracted).value();

  std::int64_t conversation = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return work::current_conversation(*db, agent_id);
  }());
  const std::string chat = "attachments/" + std::to_string(conversation);
  fs::path folder = state.paths.root / chat;
  VORLEN_TRY(create_private_dir(folder));

  std::string kind = attachment_kind(cleaned);
  std::optional<std::string> scan;
  if (!text && kind == "pdf") scan = read_scan(cleaned, bytes);

  // The file, and a picture's copy for the model, under names of their own
  // until the row is kept.
  std::string tag = hex_lower(VORLEN_TRY(random_bytes(8)));
  UploadTemps temps;
  temps.file =
      folder / (std::string(db::kUploadTempPrefix) + tag + std::string(db::kUploadTempSuffix));
  VORLEN_TRY(write_new_file(temps.file, bytes));
  at_upload_step("upload: file written");
  temps.copy = model_picture_path(temps.file);
  bool prepared = kind == "image" && prepare_picture(temps.file) && flush_file(temps.copy);
  if (!prepared) {
    std::error_code ec;
    fs::remove(temps.copy, ec);
  }
  if (prepared) text = std::string();
  at_upload_step("upload: picture prepared");

  std::lock_guard hold(upload_lock());
  // Of two uploads of one key that ran at once, the one that finds the
  // other's kept takes its own back and answers the other's.
  if (!key.empty()) {
    auto earlier = VORLEN_TRY(earlier_upload(state, key, digest, agent_id, cleaned, bytes));
    if (earlier) return std::optional<Attachment>(VORLEN_TRY(attachment_info(state, *earlier)));
  }
  // The row, its path, its text and the key are kept together.
  fs::path file;
  std::optional<std::int64_t> id = VORLEN_TRY([&]() -> Result<std::optional<std::int64_t>> {
    auto db = state.lock_db();
    auto tx = VORLEN_TRY(db::Transaction::begin(*db, true));
    // The chat current now: the one it began in may have ended meanwhile (a
    // turn's start, a neighbour's question, a new chat), and the file is for
    // the person's next message, which goes to this one. The file keeps the
    // folder it was written in.
    conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
    if (keeps_into && !VORLEN_TRY(keeps_into(*db, conversation))) {
      return std::optional<std::int64_t>();
    }
    VORLEN_TRY(db->execute(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, ocr, "
        "created_at) VALUES(?,?,?,?,'',?,?,?,?)",
        {conversation, agent_id, cleaned, kind, static_cast<std::int64_t>(bytes.size()), text, scan,
         now_rfc3339()}));
    std::int64_t made = db->last_insert_rowid();
    std::string stored = stored_file_name(made, tag, cleaned);
    file = folder / stored;
    VORLEN_TRY(
        db->execute("UPDATE attachments SET path=? WHERE id=?", {chat + "/" + stored, made}));
    if (!key.empty()) {
      VORLEN_TRY(db::request_key_keep(*db, kUploadKeys, key, made, now_seconds(), digest));
    }
    VORLEN_TRY(tx.commit());
    return std::optional<std::int64_t>(made);
  }());
  if (!id) return std::optional<Attachment>();
  at_upload_step("upload: row kept");

  // The files take their names; a stop before this is finished by the next
  // start, which finds the row. A failure takes the row and its key back.
  Status placed = prepared ? rename_new(temps.copy, model_picture_path(file)) : ok_status();
  if (placed.ok()) placed = rename_new(temps.file, file);
  if (placed.ok()) placed = sync_folder(folder);
  if (!placed.ok()) {
    {
      auto db = state.lock_db();
      auto tx = db::Transaction::begin(*db, true);
      (void)db->execute("DELETE FROM attachments WHERE id=?", {*id});
      if (!key.empty()) (void)db::request_key_drop(*db, kUploadKeys, key);
      if (tx.ok()) (void)tx.value().commit();
    }
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(model_picture_path(file), ec);
    return placed.error();
  }
  temps.file.clear();
  temps.copy.clear();
  at_upload_step("upload: in place");
  return std::optional<Attachment>(VORLEN_TRY(attachment_info(state, *id)));
}

Result<std::optional<std::int64_t>> upload_under_key(CoreState& state, std::int64_t agent_id,
                                                     std::string_view name, std::string_view key,
                                                     std::int64_t total, std::int64_t offset,
                                                     std::string_view piece) {
  using None = std::optional<std::int64_t>;
  auto kept = VORLEN_TRY([&]() -> Result<std::optional<db::AttachmentFileRow>> {
    auto db = state.lock_db();
    auto id = VORLEN_TRY(db::request_key_made(*db, kUploadKeys, key));
    if (!id) return std::optional<db::AttachmentFileRow>();
    std::int64_t conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
    auto row = VORLEN_TRY(db->query_opt(
        "SELECT " + std::string(db::kAttachmentFileColumns) +
            " FROM attachments WHERE id=? AND conversation_id=? AND agent_id=? AND name=? AND "
            "size=?",
        {*id, conversation, agent_id, clean_attachment_name(name), total}));
    if (!row) return std::optional<db::AttachmentFileRow>();
    return std::optional<db::AttachmentFileRow>(VORLEN_TRY(db::attachment_file_row(*row)));
  }());
  if (!kept) return None();
  fs::path file = db::made_attachment_file(state.paths.root, *kept);
  if (file.empty()) return None();
  auto stored = read_file_at_most(file, kMaxUploadBytes);
  if (!stored.ok() || !stored.value()) return None();
  const std::string& bytes = *stored.value();
  if (bytes.size() != static_cast<std::size_t>(total) ||
      std::string_view(bytes).substr(static_cast<std::size_t>(offset), piece.size()) != piece) {
    return None();
  }
  // The file is the one the key stored: what it asked for is this file's
  // digest. The same check `attach` makes of a key sent again.
  std::lock_guard hold(upload_lock());
  auto earlier = earlier_upload(state, key, upload_digest(agent_id, name, bytes), agent_id,
                                clean_attachment_name(name), bytes);
  if (!earlier.ok()) return None();
  return std::move(earlier).value();
}

std::vector<std::string> kept_upload_keys(CoreState& state) {
  auto db = state.lock_db();
  auto keys = db::request_keys_kept(*db, kUploadKeys);
  return keys.ok() ? std::move(keys).value() : std::vector<std::string>();
}

Result<Attachment> attachment_info(CoreState& state, std::int64_t id) {
  auto db = state.lock_db();
  auto row = db->query_opt(
      "SELECT id, conversation_id, agent_id, name, kind, size, text IS NOT NULL, created_at, "
      "ocr IS NOT NULL FROM attachments WHERE id=?",
      {id});
  if (!row.ok() || !row.value()) return Error("no such attachment");
  auto a = attachment_from_row(*row.value());
  if (!a.ok()) return Error("no such attachment");
  return a;
}

Result<std::vector<Attachment>> chat_attachments(CoreState& state, std::int64_t agent_id) {
  auto ids = VORLEN_TRY([&]() -> Result<std::vector<db::Row>> {
    auto db = state.lock_db();
    std::int64_t conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
    return db->query_all("SELECT id FROM attachments WHERE conversation_id=? ORDER BY id",
                         {conversation});
  }());
  std::vector<Attachment> out;
  for (const db::Row& row : ids) {
    out.push_back(VORLEN_TRY(attachment_info(state, VORLEN_TRY(row.get<std::int64_t>(0)))));
  }
  return out;
}

namespace {

struct StoredFile {
  std::string name, path;
};

Result<StoredFile> stored_file(CoreState& state, std::int64_t id) {
  auto row = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db->query_one(
        "SELECT name, " + std::string(db::kAttachmentFileColumns) + " FROM attachments WHERE id=?",
        {id});
  }());
  StoredFile out;
  out.name = VORLEN_TRY(row.get<std::string>(0));
  // A file no row of this village made is no longer here, as far as this
  // row goes.
  out.path = db::made_attachment_file(state.paths.root, VORLEN_TRY(db::attachment_file_row(row, 1)))
                 .string();
  return out;
}

Error no_longer_here(const std::string& name) {
  return Error(echo_text(name) + " is no longer on this computer");
}

}  // namespace

// An upload is never larger than the limit; a file that grew past it is not
// this attachment's any more.
Result<AttachmentFile> read_attachment_file(CoreState& state, std::int64_t id) {
  StoredFile stored = VORLEN_TRY(stored_file(state, id));
  auto bytes = read_file_at_most(stored.path, kMaxUploadBytes);
  if (!bytes.ok() || !bytes.value()) return no_longer_here(stored.name);
  return AttachmentFile{std::move(stored.name), std::move(*bytes.value())};
}

Result<AttachmentPiece> read_attachment_piece(CoreState& state, std::int64_t id,
                                              std::uintmax_t offset, std::size_t length) {
  StoredFile stored = VORLEN_TRY(stored_file(state, id));
  auto piece = read_file_piece(stored.path, offset, length, kMaxUploadBytes);
  if (!piece.ok() || !piece.value()) return no_longer_here(stored.name);
  return AttachmentPiece{std::move(stored.name), std::move(*piece.value())};
}

}  // namespace vorlen::attach
