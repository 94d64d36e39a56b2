// The chat view: one chat's messages as chat items (a session's, or all the
// sessions of a temporary chat that grew past its size), with the goods
// earned after a message shown right after that message's items.
#include "core/chat/chat_view.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/agents/chat_items.h"
#include "core/db/sessions.h"
#include "core/rpc/views_json.h"
#include "core/state/state.h"

namespace vorlen::chat {

namespace {

// The session shown: the one given, else the agent's open one.
Result<std::int64_t> session_shown(CoreState& state, std::int64_t agent_id,
                                   std::optional<std::int64_t> session_id) {
  if (session_id) return *session_id;
  // Read beside the writer; the write connection only opens a session for
  // an agent that has none.
  auto open = VORLEN_TRY([&] {
    auto db = state.read_db();
    return db::open_session(*db, agent_id);
  }());
  if (open) return *open;
  auto db = state.lock_db();
  return db::current_session(*db, agent_id);
}

// Whether `session_id` is the session of a temporary chat.
Result<bool> temporary_session(CoreState& state, std::int64_t session_id) {
  auto db = state.read_db();
  return db::session_is_temporary(*db, session_id);
}

// The waiting messages of the view of `session_id`: only its newest part
// shows them, after every message stored so far.
Result<std::vector<KeptSay>> kept_says_shown(CoreState& state, std::int64_t agent_id,
                                             std::int64_t session_id,
                                             std::optional<std::int64_t> before) {
  if (before) return std::vector<KeptSay>();
  auto db = state.read_db();
  return kept_says(*db, agent_id, session_id);
}

}  // namespace

Result<std::vector<KeptSay>> kept_says(db::Connection& db, std::int64_t agent_id,
                                       std::int64_t session_id) {
  std::vector<KeptSay> out;
  // One look, so that a turn storing a message meanwhile shows it once:
  // in the chat, or as waiting.
  auto look = VORLEN_TRY(db::Savepoint::begin(db, "kept_says"));
  if (!VORLEN_TRY(db::is_current_chat(db, agent_id, session_id))) return out;
  const bool temporary = VORLEN_TRY(db::session_is_temporary(db, session_id));
  // As many as a chat view shows messages: the person's own, never more
  // than they sent, and a bound all the same on what one read carries.
  auto rows = VORLEN_TRY(db.query_all(
      "SELECT id,text,session_id,retry FROM pending_says WHERE agent_id=? AND origin='human' "
      "ORDER BY id LIMIT ?",
      {agent_id, kChatViewMessages}));
  // A "Try again" runs against its failed turn's copy when that is the
  // chat's latest message of the person's (as the turn finds it), so its
  // words show there; one whose copy isn't (the chat ended since) shows as
  // waiting, as any kept message does.
  auto latest = VORLEN_TRY(db.query_opt(
      "SELECT text FROM messages WHERE session_id=? AND role='user' AND kind='human' "
      "ORDER BY id DESC LIMIT 1",
      {session_id}));
  const std::optional<std::string> latest_text =
      latest ? std::optional<std::string>(VORLEN_TRY(latest->get<std::string>(0))) : std::nullopt;
  for (const db::Row& r : rows) {
    KeptSay k;
    k.id = VORLEN_TRY(r.get<std::int64_t>(0));
    k.text = VORLEN_TRY(r.get<std::string>(1));
    const auto sent_to = VORLEN_TRY(r.get<std::optional<std::int64_t>>(2));
    if (VORLEN_TRY(r.get<std::int64_t>(3)) != 0 && latest_text == k.text) continue;
    // Only a temporary chat shows another chat's messages. One that names
    // no chat runs in the next ordinary one; so does one whose ordinary
    // chat ended since (`new_chat`), which an ordinary chat shown now is.
    k.elsewhere =
        temporary && (!sent_to || !VORLEN_TRY(db::is_current_chat(db, agent_id, *sent_to)));
    out.push_back(std::move(k));
  }
  return out;
}

Json waiting_json(const std::vector<KeptSay>& waiting) {
  Json out = Json::array();
  for (const KeptSay& k : waiting) {
    Json one{{"id", k.id}, {"text", k.text}};
    if (k.elsewhere) one["elsewhere"] = true;
    out.push_back(std::move(one));
  }
  return out;
}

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

Result<std::optional<std::int64_t>> each_chat_item(
    db::Connection& db, std::int64_t session_id, std::optional<std::int64_t> before,
    const std::function<void(db::ChatItem&&)>& each) {
  std::vector<db::Message> messages;
  std::vector<db::Earning> earnings;
  {
    // One look at the file: the earnings belong to the messages read. The
    // look ends before the items are made, so that a long chat read again
    // and again never keeps the database's log from being folded in.
    // A temporary chat that grew past its size shows its earlier sessions
    // too, while it is open.
    auto look = VORLEN_TRY(db::Savepoint::begin(db, "chat_view"));
    const std::vector<std::int64_t> sessions = VORLEN_TRY(db::chat_sessions(db, session_id));
    messages = VORLEN_TRY(db::newest_chat_messages(db, sessions, kChatViewMessages + 1, before));
    for (std::int64_t session : sessions) {
      for (db::Earning& e : VORLEN_TRY(db::session_earnings(db, session))) {
        earnings.push_back(std::move(e));
      }
    }
  }
  std::optional<std::int64_t> earlier;
  if (messages.size() > static_cast<std::size_t>(kChatViewMessages)) {
    // A longer chat shows its newest messages, and says where the part
    // before them ends so that the person can still read back to its start;
    // the goods earned after the messages left out are left out with them.
    messages.erase(messages.begin());
    earlier = messages.front().id;
  }
  if (!messages.empty()) {
    // Goods belong to the part that shows the message they follow.
    const std::int64_t first = earlier ? messages.front().id : 0;
    const std::int64_t last =
        before ? messages.back().id : std::numeric_limits<std::int64_t>::max();
    std::erase_if(earnings, [&](const db::Earning& e) {
      return e.after_message < first || e.after_message > last;
    });
  } else if (before) {
    earnings.clear();
  }
  // A message's items are the only ones with its prefix and come together,
  // so placing its earnings among its own items alone places them as among
  // all; the earnings of a message that shows nothing go at the end.
  std::map<std::int64_t, std::vector<db::Earning>> after;
  for (const db::Earning& e : earnings) after[e.after_message].push_back(e);
  for (db::Message& m : messages) {
    const std::int64_t id = m.id;
    std::vector<db::ChatItem> items = agents::chat_items_of(m);
    m = db::Message();  // what has been shown is let go as the list goes on
    if (items.empty()) continue;
    if (auto it = after.find(id); it != after.end()) {
      place_earnings(items, it->second);
      after.erase(it);
    }
    for (db::ChatItem& item : items) each(std::move(item));
  }
  // Those left, in the order recorded.
  std::vector<db::ChatItem> tail;
  for (const db::Earning& e : earnings) {
    if (after.contains(e.after_message)) place_earnings(tail, {e});
  }
  for (db::ChatItem& item : tail) each(std::move(item));
  return earlier;
}

Result<ChatView> chat_view(CoreState& state, std::int64_t agent_id,
                           std::optional<std::int64_t> session_id,
                           std::optional<std::int64_t> before) {
  ChatView view;
  view.session_id = VORLEN_TRY(session_shown(state, agent_id, session_id));
  {
    auto db = state.read_db();
    view.earlier =
        VORLEN_TRY(each_chat_item(*db, view.session_id, before, [&](db::ChatItem&& item) {
          view.items.push_back(std::move(item));
        }));
  }
  view.waiting = VORLEN_TRY(kept_says_shown(state, agent_id, view.session_id, before));
  view.temporary = VORLEN_TRY(temporary_session(state, view.session_id));
  return view;
}

Result<std::string> chat_view_text(CoreState& state, std::int64_t agent_id,
                                   std::optional<std::int64_t> session_id,
                                   std::optional<std::int64_t> before) {
  const std::int64_t session = VORLEN_TRY(session_shown(state, agent_id, session_id));
  std::string out = "{\"items\":[";
  bool first = true;
  std::optional<std::int64_t> earlier;
  {
    auto db = state.read_db();
    earlier = VORLEN_TRY(each_chat_item(*db, session, before, [&](db::ChatItem&& item) {
      if (!first) out += ',';
      first = false;
      out += json_text(rpc::to_value(item.to_json()));
    }));
  }
  // Its key sorts first but is learnt inside the walk; putting its few bytes
  // in front moves the text once, a small cost beside making it.
  if (earlier) out.insert(1, "\"earlier\":" + std::to_string(*earlier) + ",");
  out += "],\"session_id\":";
  out += std::to_string(session);
  if (VORLEN_TRY(temporary_session(state, session))) out += ",\"temporary\":true";
  const std::vector<KeptSay> waiting =
      VORLEN_TRY(kept_says_shown(state, agent_id, session, before));
  if (!waiting.empty()) out += ",\"waiting\":" + json_text(waiting_json(waiting));
  out += '}';
  return out;
}

}  // namespace vorlen::chat
