// Routing the human's message; see routing.h.
#include "core/agents/routing.h"

#include "core/agents/pending.h"
#include "core/agents/seams.h"
#include "core/agents/village_hooks.h"
#include "core/agents/worker.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/rpc/work_services.h"
#include "core/state/state.h"

namespace vorlen::agents {

namespace {

// The byte offset of the first Unicode white-space character, or the size.
std::size_t first_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    std::u32string cp = to_u32(s.substr(i, len));
    if (!cp.empty() && is_white_space(cp.front())) return i;
    i += len;
  }
  return s.size();
}

// What a `say` asked for, as its key keeps it: the agent it named (or
// none), its text and its files.
std::string said_digest(std::optional<std::int64_t> agent_id, std::string_view text,
                        const std::vector<std::int64_t>& attachments) {
  std::string agent = agent_id ? std::to_string(*agent_id) : "none";
  std::string files;
  for (std::int64_t id : attachments) files += std::to_string(id) + ",";
  return db::request_digest({agent, text, files});
}

// The agent an earlier `say` with `key` and this message went to, or none
// (also for no key); the key used for another message is refused.
Result<std::optional<std::int64_t>> said_before(CoreState& state,
                                                std::optional<std::int64_t> agent_id,
                                                std::string_view trimmed,
                                                const std::vector<std::int64_t>& attachments,
                                                std::string_view key, std::string& digest) {
  if (key.empty()) return std::optional<std::int64_t>();
  digest = said_digest(agent_id, trimmed, attachments);
  return said_with_key(state, key, digest);
}

}  // namespace

bool has_worker(CoreState& state, std::int64_t agent_id) {
  auto slots = state.agent_slots.lock();
  auto it = slots->find(agent_id);
  return it != slots->end() && !it->second.inbox.is_closed();
}

Result<std::int64_t> route_human_message(CoreState& state, std::optional<std::int64_t> agent_id,
                                         std::string_view text,
                                         const std::vector<std::int64_t>& attachments,
                                         std::string_view key, std::optional<std::int64_t> chat) {
  VORLEN_TRY(rpc::check_message_key(key));
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return Error("say something");
  // A message sent again is answered as it was the first time, before
  // anything that may have changed since (the agent's cottage, a rename)
  // could refuse it; its key used for another message is refused.
  std::string digest;
  if (auto earlier = VORLEN_TRY(said_before(state, agent_id, trimmed, attachments, key, digest)))
    return *earlier;
  std::int64_t vorlen = state.current_vorlen_id();

  std::int64_t target = 0;
  std::string message;
  if (trimmed.front() == '@') {
    std::string_view after = trimmed.substr(1);
    std::size_t end = first_white_space(after);
    std::string_view handle = after.substr(0, end);
    std::string_view rest = end < after.size() ? after.substr(end) : std::string_view();
    auto found = VORLEN_TRY([&] {
      auto db = state.read_db();
      return db::agent_by_handle(*db, vorlen, handle);
    }());
    if (!found) return Error("nobody called @" + echo_text(handle) + " lives here");
    rest = trim(rest);
    if (rest.empty()) return Error("say something after the name");
    target = found->id;
    message = std::string(rest);
  } else {
    message = std::string(trimmed);
    if (agent_id) {
      target = *agent_id;
    } else {
      target = VORLEN_TRY([&] {
                 auto db = state.read_db();
                 return db::mayor_of(*db, vorlen);
               }())
                   .id;
    }
  }

  // Refused before its files are read: a chat that ended no longer lists
  // them. The chat is the one of the agent it was written to (a mention
  // sends it on to another agent's chat); for the agent it goes to, it is
  // checked again where the message is kept. An agent removed since took
  // its chat with it: that is the reason the person is told, since sending
  // the message again can't help.
  const std::int64_t written_to = agent_id.value_or(target);
  if (chat) {
    bool current = VORLEN_TRY([&] {
      auto db = state.read_db();
      return db::is_current_chat(*db, written_to, *chat);
    }());
    if (!current && !has_worker(state, written_to)) return Error(std::string(kEmptyCottage));
    if (!current) return Error(std::string(kChatEnded));
  }
  const std::optional<std::int64_t> kept_chat = written_to == target ? chat : std::nullopt;

  if (!attachments.empty()) {
    auto render = chat_services().message_with_attachments;
    if (!render) return Error("attached files can't be read in this build yet");
    message = VORLEN_TRY(render(state, target, message, attachments));
  }

  std::int64_t mayor = VORLEN_TRY([&] {
                         auto db = state.read_db();
                         return db::mayor_of(*db, vorlen);
                       }())
                           .id;

  // Said before anything is counted or changed, so a refused message leaves
  // no trace.
  if (!has_worker(state, target)) return Error(std::string(kEmptyCottage));
  if (!agent_placed(state, target)) return Error(std::string(kNotPlaced));

  // Kept before anything is counted or changed, and let go again when a
  // later step fails, so a refused message leaves no trace and an answered
  // one outlives a stop.
  auto earlier = VORLEN_TRY(hand_over_said_once(
      state, target, std::move(message), key, digest, kept_chat, [&]() -> Status {
        if (target == mayor) VORLEN_TRY(count_mayor_prompt(state, vorlen));
        state.stopped.exchange(false);
        state.emit_event(
            rpc::run_event(state.busy_count(), state.stopped.load(), state.halted.load()));
        return ok_status();
      }));
  // The same key came in meanwhile (a second tab): that one was delivered.
  return earlier.value_or(target);
}

Result<Json> say(CoreState& state, std::optional<std::int64_t> agent_id, std::string_view text,
                 const std::vector<std::int64_t>& attachments, std::string_view key, bool check,
                 std::optional<std::int64_t> chat) {
  if (check) {
    VORLEN_TRY(rpc::check_message_key(key));
    if (key.empty()) return Error("a check needs the message's key");
    std::string digest;
    auto earlier = VORLEN_TRY(said_before(state, agent_id, trim(text), attachments, key, digest));
    if (!earlier) return Json{{"kept", false}};
    if (VORLEN_TRY(said_into_closed_chat(state, key))) return Json{{"gone", true}, {"kept", false}};
    return Json{{"agent_id", *earlier}, {"kept", true}};
  }
  std::int64_t target =
      VORLEN_TRY(route_human_message(state, agent_id, text, attachments, key, chat));
  return Json{{"agent_id", target}};
}

}  // namespace vorlen::agents
