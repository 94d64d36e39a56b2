// Attachments in the human's message and in the model's request; see
// attach.h.
#include "core/attach/attach.h"
#include "core/attach/extract.h"
#include "core/base/unicode.h"
#include "core/db/made_files.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::attach {

namespace fs = std::filesystem;

namespace {

// At most the first 40,000 characters, and the note when more was there.
std::string clipped(const std::string& text, std::string_view note) {
  std::string out(take_chars(text, kMessageTextChars));
  if (out.size() < text.size()) {
    out += '\n';
    out += note;
  }
  return out;
}

// A signed 64-bit decimal number and nothing else: an optional sign and at
// least one digit.
std::optional<std::int64_t> read_reference(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const std::uint64_t bound = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (bound - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (negative)
    return n == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::string attachment_block(std::int64_t id, const std::string& name, const std::string& kind,
                             const std::optional<std::string>& text,
                             const std::optional<std::string>& ocr) {
  const std::string ref = " (attachment #" + std::to_string(id) + ")";
  std::string out = "\n\n";
  if (text && kind != "image") {
    out += "[Attached " + kind + ": " + name + "]\n";
    out += clipped(*text, "[… the rest of the file is cut off]");
    out += "\n[End of " + name + "]";
  } else if (text) {
    out += "[Attached picture: " + name + ref + "]";
  } else if (kind == "pdf" && ocr) {
    out += "[Attached PDF: " + name + ref +
           ". It's a scan without a text layer; its words as read on this computer follow and may "
           "have mistakes. If you can see the PDF itself, go by that.]\n";
    out += clipped(*ocr, "[… the rest of the scan is cut off]");
    out += "\n[End of " + name + "]";
  } else if (kind == "pdf") {
    out += "[Attached PDF: " + name + ref +
           ". It's a scan without a text layer: if you can see it, read it; if not, ask the "
           "human what it says.]";
  } else {
    out += "[Attached " + kind + ": " + name +
           ". Its contents can't be read (a scanned PDF, or a kind of file Dunmir doesn't "
           "read), so ask the human about it if you need them.]";
  }
  return out;
}

Result<std::string> message_with_attachments(CoreState& state, std::int64_t agent_id,
                                             const std::string& text,
                                             const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return text;
  std::int64_t conversation = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return work::current_conversation(*db, agent_id);
  }());
  std::string out = text;
  for (std::int64_t id : ids) {
    auto row = VORLEN_TRY([&] {
      auto db = state.lock_db();
      return db->query_opt(
          "SELECT conversation_id, name, kind, text, ocr FROM attachments WHERE id=?", {id});
    }());
    if (!row) return Error("no attachment #" + std::to_string(id));
    std::string name = VORLEN_TRY(row->get<std::string>(1));
    if (VORLEN_TRY(row->get<std::int64_t>(0)) != conversation) {
      return Error(name + " belongs to another chat");
    }
    out += attachment_block(id, name, VORLEN_TRY(row->get<std::string>(2)),
                            VORLEN_TRY(row->get<std::optional<std::string>>(3)),
                            VORLEN_TRY(row->get<std::optional<std::string>>(4)));
  }
  return out;
}

std::vector<Block> attachment_media(CoreState& state, std::int64_t agent_id,
                                    const std::string& text,
                                    std::optional<std::int64_t> session_id) {
  std::vector<Block> out;
  std::int64_t conversation = 0;
  {
    auto db = state.lock_db();
    // The chat the message runs in: the one given (which may have ended
    // since), else the current one.
    auto given =
        session_id ? db->query_opt("SELECT id FROM conversations WHERE session_id=?", {*session_id})
                   : Result<std::optional<db::Row>>(std::optional<db::Row>());
    if (given.ok() && *given) {
      auto id = (**given).get<std::int64_t>(0);
      if (!id.ok()) return out;
      conversation = id.value();
    } else {
      auto c = work::current_conversation(*db, agent_id);
      if (!c.ok()) return out;
      conversation = c.value();
    }
  }
  static constexpr std::string_view kMark = "(attachment #";
  std::string_view rest = text;
  for (std::size_t at; (at = rest.find(kMark)) != std::string_view::npos;) {
    rest.remove_prefix(at + kMark.size());
    std::string_view piece = rest.substr(0, std::min(rest.find(kMark), rest.size()));
    std::string_view reference = piece.substr(0, std::min(piece.find(')'), piece.size()));
    auto id = read_reference(reference);
    if (!id) continue;
    auto row = [&] {
      auto db = state.lock_db();
      return db->query_opt("SELECT conversation_id, name, kind, text IS NOT NULL, " +
                               std::string(db::kAttachmentFileColumns) +
                               " FROM attachments WHERE id=?",
                           {*id});
    }();
    if (!row.ok() || !row.value()) continue;
    const db::Row& r = *row.value();
    auto owner = r.get<std::int64_t>(0);
    auto name = r.get<std::string>(1);
    auto kind = r.get<std::string>(2);
    auto has_text = r.get<bool>(3);
    auto stored = db::attachment_file_row(r, 4);
    if (!owner.ok() || !name.ok() || !kind.ok() || !has_text.ok() || !stored.ok()) continue;
    if (*owner != conversation) continue;
    fs::path file = db::made_attachment_file(state.paths.root, *stored);
    if (file.empty()) continue;
    if (*kind == "pdf" && !*has_text && stored->size <= kMaxModelPdfBytes) {
      out.push_back(Block::Image{file.string(), "application/pdf", *name});
    } else if (*kind == "image" && *has_text) {
      out.push_back(Block::Image{model_picture_path(file).string(), "image/jpeg", *name});
    }
  }
  return out;
}

}  // namespace vorlen::attach
