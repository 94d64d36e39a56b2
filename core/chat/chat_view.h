// The chat view that the chat panel opens: a chat's items in order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/records.h"
#include "core/db/sqlite.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::chat {

// A message of the person's that the agent has not taken yet (kept until
// its turn stores it): behind a running turn, or behind a temporary chat
// while it belongs to the ordinary chat (`elsewhere`).
struct KeptSay {
  std::int64_t id = 0;
  std::string text;  // as its chat will show it, attachments written in
  bool elsewhere = false;
};

struct ChatView {
  std::int64_t session_id = 0;
  std::vector<db::ChatItem> items;
  // When the session has messages older than those shown: the message to
  // ask for the part before (`before`), which is the oldest one shown.
  std::optional<std::int64_t> earlier;
  // The person's messages still waiting for the agent, oldest first: only
  // with the newest part of the agent's current chat.
  std::vector<KeptSay> waiting;
  // The session is a temporary chat's: closing it takes all of it, so the
  // person is told while it is shown.
  bool temporary = false;
};

// The session given, as it is (whichever agent's, and empty when it names
// none), else the agent's open session (opened when it has none). With
// `before`, the part of it that comes before that message.
Result<ChatView> chat_view(CoreState& state, std::int64_t agent_id,
                           std::optional<std::int64_t> session_id,
                           std::optional<std::int64_t> before = {});

// The same view as the operation's JSON text ({"earlier": n, "items": [...],
// "session_id": n, "temporary": true, "waiting": [...]}, "waiting" only when some wait, keys in
// ascending order, "earlier" only when there is more before, "temporary" only for a temporary
// chat: the bytes the value above gives), made item by item, so that a long chat is never held as
// a JSON tree.
Result<std::string> chat_view_text(CoreState& state, std::int64_t agent_id,
                                   std::optional<std::int64_t> session_id,
                                   std::optional<std::int64_t> before = {});

// The most messages a chat view shows: a longer chat shows its newest. The
// view goes to every client that opens the chat, again at every change, and
// a chat that an agent or a flood of messages has made endless would
// otherwise cost its whole length each time.
inline constexpr std::int64_t kChatViewMessages = 2000;

// The items of the newest `kChatViewMessages` messages of the session's
// chat (all its sessions while a temporary chat is open), of those before
// message `before` when given, in order, one at a time, with the
// goods earned after a message right after that message's items
// (`place_earnings`); read within one transaction of `db`. Gives the oldest
// message shown when older ones were left out.
Result<std::optional<std::int64_t>> each_chat_item(db::Connection& db, std::int64_t session_id,
                                                   std::optional<std::int64_t> before,
                                                   const std::function<void(db::ChatItem&&)>& each);

// The person's messages kept for the agent and not yet taken, oldest first,
// when `session_id` is of the agent's current chat (none for another chat,
// which nothing waits for). One sent to the ordinary chat while a temporary
// chat is shown is marked `elsewhere`: it runs there once the temporary
// chat closes, and stays in sight meanwhile.
Result<std::vector<KeptSay>> kept_says(db::Connection& db, std::int64_t agent_id,
                                       std::int64_t session_id);

// The waiting messages as the chat view answers them: [{"elsewhere": true
// when so, "id", "text"}].
Json waiting_json(const std::vector<KeptSay>& waiting);

// Puts each earning's entry right after the last item of the message it
// follows, else at the end; in the earnings' order.
void place_earnings(std::vector<db::ChatItem>& items, const std::vector<db::Earning>& earnings);

}  // namespace vorlen::chat
