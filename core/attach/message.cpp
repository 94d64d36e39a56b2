// Attachments in the human's message and in the model's request; see
// attach.h.
#include <algorithm>
#include <map>

#include "core/attach/attach.h"
#include "core/attach/extract.h"
#include "core/base/text.h"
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

std::size_t attached_files_at(std::string_view text) {
  // Each block starts a line, after a blank line or at the very start, and
  // ends at the end of its head line or, for a file with words, at the
  // first "[End of <name>]" line that ends the message or comes before the
  // next block. Every step is found once, so that a message of many
  // look-alike heads costs its length, not its length times their number:
  // the lines that can end a file's words, by name, and then each head from
  // the last to the first, knowing already whether the blocks after it run
  // to the end.
  static constexpr std::string_view kOpen = "[Attached ";
  static constexpr std::string_view kNext = "\n\n[Attached ";
  static constexpr std::string_view kEnd = "\n[End of ";
  const auto line_end = [&](std::size_t from) {
    return std::min(text.find('\n', from), text.size());
  };
  const auto ends = [&](std::size_t q) {
    return q == text.size() || text.substr(q).starts_with(kNext);
  };

  std::map<std::string_view, std::vector<std::size_t>> closes;
  for (std::size_t e = text.find(kEnd); e != std::string_view::npos; e = text.find(kEnd, e + 1)) {
    const std::size_t from = e + kEnd.size();
    const std::size_t end = line_end(from);
    if (end == from || text[end - 1] != ']' || !ends(end)) continue;
    closes[text.substr(from, end - 1 - from)].push_back(e);
  }

  std::vector<std::size_t> heads;
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos;
       at = text.find(kOpen, at + 1)) {
    if (at == 0 || (at >= 2 && text.substr(at - 2, 2) == "\n\n")) heads.push_back(at);
  }
  std::vector<char> runs_to_end(heads.size(), 0);
  std::optional<std::size_t> first;
  for (std::size_t i = heads.size(); i-- > 0;) {
    const std::size_t p = heads[i];
    const std::size_t end = line_end(p);
    // "[Attached <kind>: <name…>]": a kind without ':', ']' or a line break.
    std::string_view head = text.substr(p, end - p);
    if (!head.ends_with("]")) continue;
    std::string_view inner = head.substr(kOpen.size(), head.size() - kOpen.size() - 1);
    const std::size_t colon = inner.find(": ");
    if (colon == 0 || colon == std::string_view::npos || colon + 2 == inner.size() ||
        inner.substr(0, colon).find_first_of(":]") != std::string_view::npos) {
      continue;
    }
    std::string_view rest = inner.substr(colon + 2);
    std::size_t cut = rest.find(" (attachment #");
    if (cut == std::string_view::npos) cut = rest.find(". Its contents can't be read");
    const std::string_view name = rest.substr(0, cut);
    std::size_t next = std::string_view::npos;
    if (end < text.size()) {
      if (auto it = closes.find(name); it != closes.end()) {
        auto e = std::lower_bound(it->second.begin(), it->second.end(), end);
        if (e != it->second.end()) next = *e + kEnd.size() + name.size() + 1;
      }
    }
    if (next == std::string_view::npos) {
      if (!ends(end)) continue;
      next = end;
    }
    if (next != text.size()) {
      // The next block's head, found above: it follows a blank line.
      auto after = std::lower_bound(heads.begin(), heads.end(), next + 2);
      if (after == heads.end() || *after != next + 2 || !runs_to_end[after - heads.begin()])
        continue;
    }
    runs_to_end[i] = 1;
    first = p;
  }
  if (!first) return std::string_view::npos;
  return *first == 0 ? 0 : *first - 2;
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
      return Error(echo_text(name) + " belongs to another chat");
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
