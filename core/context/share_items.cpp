// What a shared item gives: its label and its text; see shares.h.
#include <cstdint>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/context/context.h"
#include "core/context/shares.h"
#include "core/db/library.h"
#include "core/state/state.h"
#include "core/vorlen/founding.h"

namespace vorlen::context {

namespace {

std::string numbered(std::string_view what, std::int64_t id) {
  return std::string(what) + std::to_string(id);
}

// Adds one message to a conversation's lines; see `chat_lines`.
void add_line(std::string& out, std::string_view kind, std::string_view text) {
  text = trim(text);
  if (text.empty()) return;
  const char* who = kind == "human"                         ? "Human: "
                    : kind == "assistant" || kind == "from" ? "Agent: "
                                                            : nullptr;
  if (!who) return;
  if (!out.empty()) out += '\n';
  out += who;
  out += text;
}

// More bytes than `kItemChars` characters can take: lines beyond them are cut
// from the shared text anyway.
constexpr std::size_t kEnoughBytes = 4 * kItemChars + 1;

// The lines of the session's messages, oldest first. An ongoing share reads
// them again for every turn, and only the first `kItemChars` characters are
// ever shared, so the reading stops once more than that has been gathered;
// the text then still runs past the cut, which is marked as before.
Result<std::string> conversation_lines(CoreState& state, std::int64_t session_id) {
  auto db = state.lock_db();
  auto statement =
      VORLEN_TRY(db->prepare("SELECT kind, text FROM messages WHERE session_id=? ORDER BY id"));
  VORLEN_TRY(statement.bind({session_id}));
  std::string out;
  while (out.size() < kEnoughBytes) {
    auto row = VORLEN_TRY(statement.next());
    if (!row) break;
    add_line(out, VORLEN_TRY(row->get<std::string>(0)), VORLEN_TRY(row->get<std::string>(1)));
  }
  return out;
}

Result<ItemContent> conversation_content(CoreState& state, std::int64_t project_id,
                                         std::int64_t id) {
  auto row = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db->query_opt(
        "SELECT c.project_id, c.session_id, COALESCE(NULLIF(c.title,''), 'Chat with @' || "
        "a.slug), c.temporary FROM conversations c JOIN agents a ON a.id=c.agent_id WHERE c.id=?",
        {id});
  }());
  if (!row) return Error(numbered("no conversation #", id));
  if (VORLEN_TRY(row->get<std::int64_t>(0)) != project_id) {
    return Error(numbered("conversation #", id) + " isn't in that project");
  }
  if (VORLEN_TRY(row->get<std::int64_t>(3)) != 0) {
    return Error("a temporary chat can't be shared");
  }
  std::int64_t session = VORLEN_TRY(row->get<std::int64_t>(1));
  std::string title = VORLEN_TRY(row->get<std::string>(2));
  return ItemContent{"Conversation: " + title, VORLEN_TRY(conversation_lines(state, session))};
}

Result<ItemContent> attachment_content(CoreState& state, std::int64_t project_id, std::int64_t id) {
  auto row = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db->query_opt(
        "SELECT c.project_id, a.name, a.text, a.kind FROM attachments a JOIN conversations c ON "
        "c.id=a.conversation_id WHERE a.id=?",
        {id});
  }());
  if (!row) return Error(numbered("no attachment #", id));
  if (VORLEN_TRY(row->get<std::int64_t>(0)) != project_id) {
    return Error(numbered("attachment #", id) + " isn't in that project");
  }
  std::string name = VORLEN_TRY(row->get<std::string>(1));
  auto text = VORLEN_TRY(row->get<std::optional<std::string>>(2));
  // A picture's text recognised from a scan stays with the file.
  if (!text || VORLEN_TRY(row->get<std::string>(3)) == "image") text = std::string(kNotText);
  return ItemContent{"File: " + name, std::move(*text)};
}

Result<ItemContent> note_content(CoreState& state, std::int64_t vorlen_id, std::int64_t id) {
  auto note = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::library_note_by_id(*db, id);
  }());
  if (!note) return Error(numbered("no library note #", id));
  if (note->vorlen_id != vorlen_id) {
    return Error(numbered("library note #", id) + " is from another village");
  }
  return ItemContent{"Library note: " + note->title, std::move(note->body)};
}

}  // namespace

std::string chat_lines(const std::vector<db::Message>& messages) {
  std::string out;
  for (const auto& m : messages) add_line(out, m.kind, m.text);
  return out;
}

Result<ItemContent> share_item_content(CoreState& state, std::int64_t project_id,
                                       const ShareItem& item) {
  ProjectInfo project = VORLEN_TRY(open_project_info(state, project_id));
  if (item.kind == "conversation") return conversation_content(state, project_id, item.id);
  if (item.kind == "attachment") return attachment_content(state, project_id, item.id);
  if (item.kind == "note") return note_content(state, project.vorlen_id, item.id);
  return Error("can't share a " + echo_text(item.kind) +
               "; share a conversation, note or attachment");
}

Result<std::string> share_items_text(CoreState& state, std::int64_t project_id,
                                     const std::vector<ShareItem>& items) {
  std::string out;
  for (const ShareItem& item : items) {
    ItemContent content = VORLEN_TRY(share_item_content(state, project_id, item));
    out += "### " + content.label + "\n" + founding::clip_text(trim(content.text), kItemChars) +
           "\n\n";
  }
  return out;
}

std::vector<std::string> share_item_labels(CoreState& state, std::int64_t project_id,
                                           const std::vector<ShareItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const ShareItem& item : items) {
    // A thing deleted since is kept in the share under its id made negative
    // (its id may name another thing later); it is shown by its own id.
    auto content = share_item_content(state, project_id, item);
    std::int64_t id = item.id < 0 && item.id != INT64_MIN ? -item.id : item.id;
    out.push_back(content ? std::move(content->label)
                          : item.kind + " #" + std::to_string(id) + " (gone)");
  }
  return out;
}

}  // namespace vorlen::context
