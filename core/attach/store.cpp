// Storing, listing and reading back attachments; see attach.h.
#include "core/attach/attach.h"
#include "core/attach/extract.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/registered.h"
#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/platform/files.h"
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

// The attachment an earlier upload with `key` made, when it is still in
// `conversation` with its file in place; none when there was none, or when
// it has gone since (its chat closed or removed), so that the file is stored
// again under the same key.
Result<std::optional<std::int64_t>> earlier_upload(db::Connection& c, std::string_view key,
                                                   std::string_view digest,
                                                   std::int64_t conversation) {
  auto earlier = db::request_key_get(c, kUploadKeys, key, digest);
  if (!earlier.ok()) {
    if (earlier.error().render() == db::kKeyReused)
      return Error("that key was already used for another file");
    return earlier.error();
  }
  if (!*earlier) return std::optional<std::int64_t>();
  auto row = VORLEN_TRY(
      c.query_opt("SELECT 1 FROM attachments WHERE id=? AND conversation_id=? AND path<>''",
                  {**earlier, conversation}));
  if (!row) return std::optional<std::int64_t>();
  return *earlier;
}

// Takes back an upload that could not be completed: its row, then its file.
void remove_upload(CoreState& state, std::int64_t id, const fs::path& file) {
  {
    auto db = state.lock_db();
    (void)db->execute("DELETE FROM attachments WHERE id=?", {id});
  }
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(model_picture_path(file), ec);
}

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
  VORLEN_TRY(check_upload_key(key));
  const std::string* bytes = &decoded;
  if (bytes->size() > kMaxUploadBytes) {
    return Error("that file is over " + std::to_string(kMaxUploadBytes >> 20) + " MB");
  }
  std::string cleaned = clean_attachment_name(name);
  std::string digest = key.empty() ? std::string() : upload_digest(agent_id, name, *bytes);

  // The same upload sent again (its answer lost on a slow link, or the page
  // gave up on it while it was still arriving) answers what the first made.
  if (!key.empty()) {
    auto earlier = VORLEN_TRY([&]() -> Result<std::optional<std::int64_t>> {
      auto db = state.lock_db();
      std::int64_t conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
      return earlier_upload(*db, key, digest, conversation);
    }());
    if (earlier) return attachment_info(state, *earlier);
  }

  PdfReader reader = pdf_reader();
  ExtractPlace place;
  place.temp_dir = attachment_temp_dir(state);
  place.pdftotext = reader.program;
  place.pdf_time_limit = reader.time_limit;
  auto extracted = extract_attachment_text(place, cleaned, *bytes);
  if (!extracted.ok()) {
    return Error("couldn't read " + cleaned + ": " + extracted.error().render());
  }
  std::optional<std::string> text = std::move(extracted).value();

  std::int64_t conversation = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return work::current_conversation(*db, agent_id);
  }());
  fs::path folder = state.paths.root / "attachments" / std::to_string(conversation);
  VORLEN_TRY(create_private_dir(folder));

  std::string kind = attachment_kind(cleaned);
  std::optional<std::string> scan;
  if (!text && kind == "pdf") scan = read_scan(cleaned, *bytes);

  std::int64_t id = VORLEN_TRY([&]() -> Result<std::int64_t> {
    auto db = state.lock_db();
    VORLEN_TRY(db->execute(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, ocr, "
        "created_at) VALUES(?,?,?,?,'',?,?,?,?)",
        {conversation, agent_id, cleaned, kind, static_cast<std::int64_t>(bytes->size()), text,
         scan, now_rfc3339()}));
    return db->last_insert_rowid();
  }());

  // A row is only ever listed with its file in place: when the file cannot
  // be written or its path recorded, the row and whatever was written go.
  fs::path file = folder / stored_file_name(id, cleaned);
  if (Status written = write_file_atomic(file, *bytes); !written.ok()) {
    remove_upload(state, id, file);
    return written.error();
  }
  // The path and the key are kept together: of two uploads of one key that
  // ran at once, the one that finds the key kept takes its own back and
  // answers the other's.
  auto recorded = [&]() -> Result<std::optional<std::int64_t>> {
    auto db = state.lock_db();
    if (key.empty()) {
      VORLEN_TRY(db->execute("UPDATE attachments SET path=? WHERE id=?", {file.string(), id}));
      return std::optional<std::int64_t>();
    }
    auto tx = VORLEN_TRY(db::Transaction::begin(*db, true));
    if (auto earlier = VORLEN_TRY(earlier_upload(*db, key, digest, conversation))) return earlier;
    VORLEN_TRY(db->execute("UPDATE attachments SET path=? WHERE id=?", {file.string(), id}));
    VORLEN_TRY(db::request_key_keep(*db, kUploadKeys, key, id, now_seconds(), digest));
    VORLEN_TRY(tx.commit());
    return std::optional<std::int64_t>();
  }();
  if (!recorded.ok() || *recorded) {
    remove_upload(state, id, file);
    if (!recorded.ok()) return recorded.error();
    return attachment_info(state, **recorded);
  }

  if (kind == "image" && prepare_picture(file)) {
    auto db = state.lock_db();
    VORLEN_TRY(db->execute("UPDATE attachments SET text='' WHERE id=?", {id}));
  }
  return attachment_info(state, id);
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
    return db->query_one("SELECT name, path FROM attachments WHERE id=?", {id});
  }());
  StoredFile out;
  out.name = VORLEN_TRY(row.get<std::string>(0));
  out.path = VORLEN_TRY(row.get<std::string>(1));
  return out;
}

Error no_longer_here(const std::string& name) {
  return Error(name + " is no longer on this computer");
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
