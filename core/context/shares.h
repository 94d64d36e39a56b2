// Projects and the context one project shares with another.
//
// The human lists and creates projects, lists a project's chats, and shares
// things of one project (conversations, library notes, attached files) with
// another project of the same settlement: as a snapshot (their text copied
// when shared) or as ongoing access (read afresh for every turn). Shares live
// in `context_shares`; rows are never deleted, revoking is final.
//
// Agents at work in the receiving project get the shared material appended
// to a turn's incoming message (`shared_context_block`): the first block a
// chat session gets, then nothing while it stays the same, the new block
// with a notice when it changes, and a withdrawal notice once every share
// into the project has ended. The kv entry "ctxshare:<session>" holds the
// fingerprint of what the session was last given ("" after a withdrawal).
//
// Every function takes the database lock for single statements or short
// groups and releases it before the next step; building a share's text takes
// it once per item. An archived project counts as missing: nothing is read
// from it or shared into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/records.h"
#include "core/providers/kept.h"
#include "core/rpc/views.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::context {

using rpc::ContextShareView;
using ::vorlen::ShareItem;
// One chat of a project as listed: id, project, agent, title, created_at.
using ProjectChat = rpc::ConversationEntry;

// Limits, in characters (Unicode scalar values).
using db::kProjectNameChars;
inline constexpr std::size_t kItemChars = 20'000;
inline constexpr std::size_t kBlockChars = 60'000;

// The shown text of a file whose contents cannot be shared as text.
inline constexpr std::string_view kNotText = "(this file's contents can't be shared as text)";

// The notices around a block in a turn's incoming message.
inline constexpr std::string_view kFirstNotice =
    "[Context the human shared with this project from other projects. Use it where it helps.]";
inline constexpr std::string_view kChangedNotice =
    "[The context shared with this project has changed. This replaces what was shared before; "
    "anything no longer here is withdrawn.]";
inline constexpr std::string_view kEndNotice = "[End of shared context]";
inline constexpr std::string_view kWithdrawnNotice =
    "[The context other projects shared with this one has been withdrawn. Don't use it any "
    "more.]";

// ---- Projects ----

// A new project of the settlement shown now, its name trimmed and cut at
// `kProjectNameChars`; "give the project a name" when nothing is left, and
// a name that is not UTF-8 or holds a line break or another control
// character refused (`name_fault`).
Result<std::int64_t> insert_project(CoreState& state, std::string_view name);
// The open project's chats that are not temporary, newest first; an
// untitled one is called "Chat with @" and its agent's slug.
Result<std::vector<ProjectChat>> list_project_chats(CoreState& state, std::int64_t project_id);

// ---- What an item shares ----

struct ItemContent {
  std::string label;  // "Conversation: ...", "File: ...", "Library note: ..."
  std::string text;
};

// The lines of a shared conversation: the human's messages as "Human: ",
// agents' answers and messages from other agents as "Agent: ", each trimmed;
// blank messages and every other kind (tools, system notes) left out.
std::string chat_lines(const std::vector<db::Message>& messages);
// The item's label and shared text, read from the open project `project_id`.
Result<ItemContent> share_item_content(CoreState& state, std::int64_t project_id,
                                       const ShareItem& item);
// "### <label>\n<text, trimmed and cut>\n\n" for each item; the first
// item's failure fails the whole.
Result<std::string> share_items_text(CoreState& state, std::int64_t project_id,
                                     const std::vector<ShareItem>& items);
// One label per item; an item that cannot be read is "<kind> #<id> (gone)".
std::vector<std::string> share_item_labels(CoreState& state, std::int64_t project_id,
                                           const std::vector<ShareItem>& items);

// ---- Shares ----

// "no such share" for an unknown id.
Result<ContextShareView> context_share_view(CoreState& state, std::int64_t share_id);
// Checks the mode, the two projects and every item (all must be readable
// now), then stores the share; a snapshot keeps the items' text as it is now.
Result<ContextShareView> create_context_share(CoreState& state, std::int64_t from_project,
                                              std::int64_t to_project,
                                              const std::vector<ShareItem>& items,
                                              std::string_view mode);
// Newest first: the shares from or to `project_id`, or without it every share
// whose receiving project belongs to the settlement shown now.
Result<std::vector<ContextShareView>> list_context_shares(CoreState& state,
                                                          std::optional<std::int64_t> project_id);
// Revokes the share (a revoked one keeps its first `revoked_at`).
Result<ContextShareView> end_context_share(CoreState& state, std::int64_t share_id);

// ---- The block a turn gets ----

// The turn's incoming message `text` for agent `agent_id` in chat session
// `session_id`, with the shared context or a notice appended when the
// session has not been given what is shared now.
Result<std::string> shared_context_block(CoreState& state, std::int64_t agent_id,
                                         std::int64_t session_id, const std::string& text);

// Registers the project operations with the dispatcher (`set_project_services`).
void install_project_services();

}  // namespace vorlen::context
