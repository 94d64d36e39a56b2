// The chat view: one session's messages as chat items, with the goods
// earned after a message shown right after that message's items.
#include "core/chat/chat_view.h"

#include <algorithm>

#include "core/agents/chat_items.h"
#include "core/db/sessions.h"
#include "core/state/state.h"

namespace vorlen::chat {

void place_earnings(std::vector<db::ChatItem>& items, const std::vector<db::Earning>& earnings) {
  for (const db::Earning& e : earnings) {
    db::ChatItem entry = db::earned_entry(e.after_message, e.goods, e.created_at);
    // After the last item of the message the goods follow; an entry placed
    // earlier never carries that prefix, so a later earning of the same
    // message lands before an earlier one.
    std::string prefix = std::to_string(e.after_message) + ":";
    auto last = std::find_if(items.rbegin(), items.rend(),
                             [&](const db::ChatItem& item) { return item.id.starts_with(prefix); });
    items.insert(last == items.rend() ? items.end() : last.base(), std::move(entry));
  }
}

Result<ChatView> chat_view(CoreState& state, std::int64_t agent_id,
                           std::optional<std::int64_t> session_id) {
  ChatView view;
  if (session_id) {
    view.session_id = *session_id;
  } else {
    // Read beside the writer; the write connection only opens a session
    // for an agent that has none.
    auto open = VORLEN_TRY([&] {
      auto db = state.read_db();
      return db::open_session(*db, agent_id);
    }());
    if (open) {
      view.session_id = *open;
    } else {
      auto db = state.lock_db();
      view.session_id = VORLEN_TRY(db::current_session(*db, agent_id));
    }
  }
  std::vector<db::Message> messages;
  std::vector<db::Earning> earnings;
  {
    auto db = state.read_db();
    // One look at the file: the earnings belong to the messages read.
    auto look = VORLEN_TRY(db::Savepoint::begin(*db, "chat_view"));
    messages = VORLEN_TRY(db::session_messages(*db, view.session_id));
    earnings = VORLEN_TRY(db::session_earnings(*db, view.session_id));
  }
  for (const db::Message& m : messages) {
    for (db::ChatItem& item : agents::chat_items_of(m)) view.items.push_back(std::move(item));
  }
  place_earnings(view.items, earnings);
  return view;
}

}  // namespace vorlen::chat
