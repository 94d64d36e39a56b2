// The turn loop; see turn_loop.h.
#include "core/agents/turn_loop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/agents/budget.h"
#include "core/agents/call_results.h"
#include "core/agents/chat_items.h"
#include "core/agents/open_calls.h"
#include "core/agents/prompt.h"
#include "core/agents/race.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/agents/stream.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/made_files.h"
#include "core/db/pending_says.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/providers/blocks.h"
#include "core/providers/providers.h"
#include "core/rpc/events.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/work/grants.h"
#include "core/work/petitions.h"
#include "core/work/records.h"

namespace vorlen::agents {

namespace {

// A picture's path is kept whole in its message's blocks, as it was when the
// message was stored; the data folder may have moved since (a backup
// restored on another computer or under another user), so each picture of
// an attachment is found again from the data folder where it now is. A path
// that names no file an attachment of this village made (a village from
// elsewhere may name any) names nothing: the model is told the picture is
// gone.
void find_pictures_again(std::vector<providers::ProviderMessage>& history, CoreState& state) {
  for (providers::ProviderMessage& m : history) {
    for (Block& b : m.blocks) {
      auto* image = b.as<Block::Image>();
      if (!image) continue;
      auto db = state.lock_db();
      image->path = db::made_picture_file(*db, state.paths.root, image->path).string();
    }
  }
}

using providers::ModelReply;
using providers::ModelRequest;

// The client for model calls when the state holds none (tests, tools).
std::shared_ptr<HttpClient> client_of(CoreState& state) {
  if (state.http_client) return state.http_client;
  static std::shared_ptr<HttpClient> fallback = std::make_shared<HttpClient>();
  return fallback;
}

// The "ctx:" value: an unsigned decimal with an optional "+"; anything else 0.
std::uint64_t read_session_size(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view t = *text;
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != v) return UINT64_MAX;  // past the range: certainly too large
    v = next;
  }
  return v;
}

std::string activity_of(const Block::ToolUse& use) {
  auto to = [&]() -> std::string {
    if (use.input.is_object()) {
      auto it = use.input.find("to");
      if (it != use.input.end() && it->is_string()) return it->get<std::string>();
    }
    return "?";
  };
  if (use.name == "ask") return "asking @" + to();
  if (use.name == "send") return "writing to @" + to();
  return clip_chars(use.name + ": " + describe_tool_call(use.name, use.input), kActivityChars);
}

Block tool_error_result(const Block::ToolUse& use, const Error& e) {
  Block::ToolResult r;
  r.tool_use_id = use.id;
  r.name = use.name;
  r.content = e.render();
  r.is_error = true;
  return r;
}

// The answer to a tool call that is not run because its input did not
// arrive whole: running it with what did arrive would be an action nobody
// asked for. The model is told why, so that it can try again.
Block unfinished_call_result(const Block::ToolUse& use, bool at_output_limit) {
  Block::ToolResult r;
  r.tool_use_id = use.id;
  r.name = use.name;
  r.content =
      at_output_limit
          ? "This call was not run: your reply reached its output limit before the call's input "
            "was complete. Send the call again with a smaller input (split a long text over "
            "several "
            "calls)."
          : "This call was not run: its input did not arrive as a whole JSON object. Send the call "
            "again.";
  r.is_error = true;
  return r;
}

// An ask's answer as the asking call's result: what the asker's tool gives
// when the answer reaches it.
struct AskerAnswer {
  RunningCall call;
  Block::ToolResult result;
};

std::optional<AskerAnswer> asker_answer(const RunInput& in, const std::string& slug,
                                        std::string answer) {
  if (!in.asker_call) return std::nullopt;
  Block::ToolResult r;
  r.tool_use_id = in.asker_call->tool_use_id;
  r.name = in.asker_call->name;
  r.content = std::move(answer);
  r.is_error = false;
  r.peer = slug;
  return AskerAnswer{*in.asker_call, std::move(r)};
}

// For the tests of a kill between an answer and its asker: with
// VORLEN_CUT_AFTER_ANSWER=1 in the environment, the program kills itself
// with SIGKILL as soon as an answer is kept for its asker.
void cut_after_answer() {
  static const bool cut = [] {
    const char* v = std::getenv("VORLEN_CUT_AFTER_ANSWER");
    return v && std::string_view(v) == "1";
  }();
  if (cut) ::kill(::getpid(), SIGKILL);
}

// Keeps an answer given without a stored reply (the call limit, a coding
// agent's run) for the asker at once. A failure is told: the answer still
// reaches the asker on the reply channel unless a stop comes first.
void keep_for_asker(CoreState& state, const std::optional<AskerAnswer>& asker) {
  if (!asker) return;
  Status kept = [&] {
    auto db = state.lock_db();
    return keep_call_result(*db, asker->call, asker->result);
  }();
  if (!kept) std::fprintf(stderr, "an answer was not kept: %s\n", kept.error().render().c_str());
  cut_after_answer();
}

// Stores a message in the session and announces its chat items; the
// message's id. A kept message's row goes in the same transaction, so that it
// is either still kept or in the chat, never both and never neither; so do
// the kept results of the reply whose calls the message answers, the
// answer kept for the asker whose question the reply answers, and the mark
// of the petition whose outcome the message tells (`under_way`).
Result<std::int64_t> store_message(CoreState& state, std::int64_t agent_id, std::int64_t session,
                                   std::string_view role, std::string_view kind,
                                   const std::optional<std::string>& peer, std::string_view text,
                                   const std::vector<Block>& blocks,
                                   std::optional<std::int64_t> pending_say = std::nullopt,
                                   std::optional<std::int64_t> answers_reply = std::nullopt,
                                   const std::optional<AskerAnswer>& asker = std::nullopt,
                                   std::optional<std::int64_t> under_way = std::nullopt,
                                   std::optional<std::int64_t> paused_row = std::nullopt) {
  db::Message m = VORLEN_TRY([&]() -> Result<db::Message> {
    auto db = state.lock_db();
    // A chat that closed and took its session keeps nothing of its turn.
    VORLEN_TRY(db::session_still_there(*db, session));
    if (!pending_say && !answers_reply && !asker && !under_way && !paused_row) {
      return db::insert_message(*db, session, agent_id, role, kind, peer, text, blocks);
    }
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    db::Message stored =
        VORLEN_TRY(db::insert_message(*db, session, agent_id, role, kind, peer, text, blocks));
    if (pending_say) {
      // A kept message whose row went (its temporary chat closed, taking
      // it along) is stored nowhere.
      VORLEN_TRY(db::delete_pending_say(*db, *pending_say));
      if (db->changes() == 0) return Error::with(std::string(db::kChatGone), db::ChatGone{});
    }
    // Held work handed back whose row went meanwhile went with its chat.
    if (paused_row && !VORLEN_TRY(work::delete_paused_work(*db, *paused_row))) {
      return Error::with(std::string(db::kChatGone), db::ChatGone{});
    }
    if (answers_reply) VORLEN_TRY(drop_kept_call_results(*db, *answers_reply));
    if (asker) VORLEN_TRY(keep_call_result(*db, asker->call, asker->result));
    if (under_way) VORLEN_TRY(work::clear_under_way(*db, *under_way));
    VORLEN_TRY(tx.commit());
    return stored;
  }());
  if (asker) cut_after_answer();
  state.emit_event(rpc::chat_event(agent_id, session, chat_items_of(m)));
  return m.id;
}

Status store_and_announce(CoreState& state, std::int64_t agent_id, std::int64_t session,
                          std::string_view role, std::string_view kind,
                          const std::optional<std::string>& peer, std::string_view text,
                          const std::vector<Block>& blocks,
                          std::optional<std::int64_t> pending_say = std::nullopt,
                          std::optional<std::int64_t> under_way = std::nullopt,
                          std::optional<std::int64_t> paused_row = std::nullopt) {
  VORLEN_TRY(store_message(state, agent_id, session, role, kind, peer, text, blocks, pending_say,
                           std::nullopt, std::nullopt, under_way, paused_row));
  return ok_status();
}

// Keeps a call's result as soon as it is known, so that a stop before the
// reply's last call has run still answers this one with it. A failure to
// keep it is dropped: the result still goes into the results message, and
// only a stop before that would answer the call as unfinished.
void keep_result(CoreState& state, const RunningCall& call, const Block& result) {
  const auto* r = result.as<Block::ToolResult>();
  if (!r) return;
  auto db = state.lock_db();
  (void)keep_call_result(*db, call, *r);
}

// Ends the stream of a model call that gave no reply: it was stopped, or it
// failed. The interface learns that the stream is over, and what it was
// shown stays in the chat as a reply marked stopped, with no blocks, so that
// the model never reads it back as something it said in full.
Status end_unfinished_stream(CoreState& state, std::int64_t agent_id, std::int64_t session,
                             StreamForwarder& forwarder) {
  std::string streamed = forwarder.silence();
  state.emit_event(rpc::stream_end_event(agent_id, session));
  if (trim(streamed).empty()) return ok_status();
  return store_and_announce(state, agent_id, session, "assistant", kStoppedKind, std::nullopt,
                            streamed, {});
}

// The incoming message's copy in the session as it was stored when the
// allowance held it back; none when the session does not hold it. With
// `latest_only`, only the session's latest message of its kind counts: a
// retried message is run against the copy its failed turn stored, never
// an older one of the same words (the person may have sent it twice), nor
// one the person wrote after it.
Result<std::optional<db::Message>> held_copy(CoreState& state, std::int64_t session,
                                             const TranscriptLine& tl, std::string_view text,
                                             bool latest_only = false) {
  auto db = state.lock_db();
  auto messages = VORLEN_TRY(db::session_messages(*db, session));
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user" || it->kind != tl.kind) continue;
    if (it->peer == tl.peer && it->text == text) return std::optional<db::Message>(std::move(*it));
    if (latest_only) break;
  }
  return std::optional<db::Message>();
}

// What the turn built for the incoming message that its held copy lacks is
// added to the copy, so that this turn's model and every later one read it
// there: `context`, the shared context given with the message now (its
// session counts it as given from here on), goes after the copy's line, and
// `media`, the media blocks of the files the message names, after its
// blocks, unless the copy has them (an earlier build kept the text alone).
// The row of the held work (`paused_row`) goes in the same transaction: the
// turn has taken the message up, and a stop from here on is closed as an
// interrupted turn, never run again.
Status complete_held_copy(CoreState& state, const db::Message& held, std::string_view context,
                          const std::vector<Block>& media,
                          std::optional<std::int64_t> paused_row = std::nullopt) {
  bool has_media = false;
  for (const Block& b : held.blocks) has_media = has_media || b.is<Block::Image>();
  const bool add_media = !has_media && !media.empty();
  if (context.empty() && !add_media) {
    if (!paused_row) return ok_status();
    auto db = state.lock_db();
    if (!VORLEN_TRY(work::delete_paused_work(*db, *paused_row))) {
      return Error::with(std::string(db::kChatGone), db::ChatGone{});
    }
    return ok_status();
  }
  std::vector<Block> blocks = held.blocks;
  if (!context.empty()) {
    auto line = std::find_if(blocks.begin(), blocks.end(),
                             [](const Block& b) { return b.is<Block::Text>(); });
    if (line != blocks.end()) {
      line->as<Block::Text>()->text += context;
    } else {
      blocks.insert(blocks.begin(), Block::Text{std::string(context)});
    }
  }
  if (add_media) blocks.insert(blocks.end(), media.begin(), media.end());
  auto db = state.lock_db();
  db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
  VORLEN_TRY(
      db->execute("UPDATE messages SET blocks=? WHERE id=?", {blocks_to_json(blocks), held.id}));
  if (paused_row && !VORLEN_TRY(work::delete_paused_work(*db, *paused_row))) {
    return Error::with(std::string(db::kChatGone), db::ChatGone{});
  }
  return tx.commit();
}

// Moves a held copy, and the pause notice stored right after it, into
// `session`.
Status move_held_copy(CoreState& state, db::Message& held, std::int64_t session) {
  auto db = state.lock_db();
  VORLEN_TRY(db::session_still_there(*db, session));
  VORLEN_TRY(db->execute(
      "UPDATE messages SET session_id=?1 WHERE id=?2 OR id=(SELECT id FROM messages WHERE "
      "session_id=?3 AND id>?2 AND kind='system' AND text=?4 ORDER BY id LIMIT 1)",
      {session, held.id, held.session_id, std::string(kPauseNotice)}));
  held.session_id = session;
  return ok_status();
}

// ---- Messages the allowance held back, run one turn each ----
//
// A message held back while the allowance was spent is stored in its chat
// at once, with the pause notice after it, and later messages held with it
// stand behind it there. When the halt lifts, each runs in a turn of its
// own, and the model must answer that one alone: were the others in the
// history it reads, it would answer the newest and leave the rest unseen.
// So a turn of a held message (or of work the allowance cut off mid-turn,
// which carries on before them) hides the copies held after it from its
// model, and the chat is kept in the order the person reads it: a held
// message is followed by its answer, with the copies still waiting after
// that (each with its notice), moved there when an answer lands before
// them.

bool read_by_model(const db::Message& m) { return !m.blocks.empty() || is_text_only_answer(m); }

bool is_pause_notice(const db::Message& m) {
  return m.role == "user" && m.kind == "system" && m.blocks.empty() && m.text == kPauseNotice;
}

// Whether message `i` of the chat is a copy the allowance held back that
// still waits for its turn: its pause notice, stored with it, stands right
// after it, and the next message the model reads is no answer (the chat
// keeps an answered copy right before its answer).
bool is_waiting_copy(const std::vector<db::Message>& chat, std::size_t i) {
  if (chat[i].role != "user" || is_pause_notice(chat[i]) || i + 1 >= chat.size() ||
      !is_pause_notice(chat[i + 1])) {
    return false;
  }
  std::size_t next = i + 2;
  while (next < chat.size() && !read_by_model(chat[next])) ++next;
  return next == chat.size() || chat[next].role != "assistant";
}

// The held copy of the incoming message that still waits for its turn, the
// oldest of these words, so that the same words held twice run in their
// order. None when there is no such copy.
Result<std::optional<db::Message>> waiting_held_copy(CoreState& state, std::int64_t session,
                                                     const TranscriptLine& tl,
                                                     std::string_view text) {
  auto db = state.lock_db();
  auto chat = VORLEN_TRY(db::session_messages(*db, session));
  for (std::size_t i = 0; i < chat.size(); ++i) {
    const db::Message& m = chat[i];
    if (m.kind == tl.kind && m.peer == tl.peer && m.text == text && is_waiting_copy(chat, i)) {
      return std::optional<db::Message>(std::move(chat[i]));
    }
  }
  return std::optional<db::Message>();
}

// Moves the held copies `ids` of `session` (in chat order, each with its
// notice) to the end of the chat, in their order, when a message the model
// reads that is no waiting copy stands after the first of them; `ids` then
// holds their new ids. Whether they moved. The caller holds the database
// lock.
Result<bool> move_held_copies_to_end(db::Connection& c, std::int64_t session,
                                     std::vector<std::int64_t>& ids) {
  if (ids.empty()) return false;
  auto chat = VORLEN_TRY(db::session_messages(c, session));
  auto at = [&](std::int64_t id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < chat.size(); ++i) {
      if (chat[i].id == id) return i;
    }
    return std::nullopt;
  };
  auto first = at(ids.front());
  if (!first) return false;
  bool answered_after = false;
  for (std::size_t i = *first + 1; i < chat.size() && !answered_after; ++i) {
    if (is_waiting_copy(chat, i)) {
      ++i;  // and its notice
      continue;
    }
    const bool ours = std::find(ids.begin(), ids.end(), chat[i].id) != ids.end();
    answered_after = !ours && read_by_model(chat[i]);
  }
  if (!answered_after) return false;
  db::Savepoint sp = VORLEN_TRY(db::Savepoint::begin(c, "held_copies_to_end"));
  for (std::int64_t& id : ids) {
    auto i = at(id);
    if (!i) continue;
    id = VORLEN_TRY(move_message_to_end(c, session, id));
    if (*i + 1 < chat.size() && is_pause_notice(chat[*i + 1])) {
      VORLEN_TRY(move_message_to_end(c, session, chat[*i + 1].id));
    }
  }
  VORLEN_TRY(sp.release());
  return true;
}

// At the start of a held message's turn: the copies held after it, which
// its model does not read. When something was answered after the copy
// (the turn of a message held before it), the copy and those behind it
// move to the end of the chat first, so that the model reads it after what
// came before it; `held` then names the moved copy.
Result<std::vector<std::int64_t>> bring_held_copy_forward(CoreState& state, std::int64_t agent_id,
                                                          db::Message& held) {
  std::vector<std::int64_t> ids{held.id};
  bool moved = false;
  {
    auto db = state.lock_db();
    auto chat = VORLEN_TRY(db::session_messages(*db, held.session_id));
    bool after = false;
    for (std::size_t i = 0; i < chat.size(); ++i) {
      if (chat[i].id == held.id) {
        after = true;
        if (i + 1 < chat.size() && is_pause_notice(chat[i + 1])) ++i;
        continue;
      }
      if (after && is_waiting_copy(chat, i)) ids.push_back(chat[i].id);
    }
    moved = VORLEN_TRY(move_held_copies_to_end(*db, held.session_id, ids));
  }
  if (moved) state.emit_event(rpc::session_event(agent_id));
  held.id = ids.front();
  return std::vector<std::int64_t>(ids.begin() + 1, ids.end());
}

// The held copies that wait at the end of the chat, after everything else
// the model reads.
Result<std::vector<std::int64_t>> waiting_copies_at_end(CoreState& state, std::int64_t session) {
  auto db = state.lock_db();
  auto chat = VORLEN_TRY(db::session_messages(*db, session));
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < chat.size(); ++i) {
    if (is_waiting_copy(chat, i)) {
      ids.push_back(chat[i].id);
      ++i;  // and its notice
    } else if (read_by_model(chat[i])) {
      ids.clear();
    }
  }
  return ids;
}

// At the end of that turn (or of work carried on): the copies it hid go after what it stored, each
// still waiting for its own turn. A failure is told: they then move when
// their own turn begins.
void put_held_copies_after(CoreState& state, std::int64_t agent_id, std::int64_t session,
                           std::vector<std::int64_t> hidden) {
  if (hidden.empty()) return;
  Result<bool> moved = [&]() -> Result<bool> {
    auto db = state.lock_db();
    VORLEN_TRY(db::session_still_there(*db, session));
    return move_held_copies_to_end(*db, session, hidden);
  }();
  if (!moved) {
    if (!db::chat_gone(moved.error())) {
      std::fprintf(stderr, "held messages not put after an answer: %s\n",
                   moved.error().render().c_str());
    }
    return;
  }
  if (*moved) state.emit_event(rpc::session_event(agent_id));
}

void trace_call(const std::string& slug, const std::string& model, const ModelReply& reply) {
  if (!std::getenv("VORLEN_TRACE")) return;
  const auto& u = reply.usage;
  std::fprintf(stderr,
               "[call] %s %s stop=%s in=%llu out=%llu cache_read=%llu cache_write=%llu "
               "dropped_thinking=%llu\n",
               slug.c_str(), model.c_str(), reply.stop_reason.c_str(),
               static_cast<unsigned long long>(u.input_tokens),
               static_cast<unsigned long long>(u.output_tokens),
               static_cast<unsigned long long>(u.cache_read_tokens),
               static_cast<unsigned long long>(u.cache_creation_tokens),
               static_cast<unsigned long long>(reply.dropped_thinking));
}

// Whether the incoming message names the person's files: their own message,
// or work their message began that was paused mid-turn and carries on now.
bool carries_persons_files(const RunInput& in) {
  auto human = [](const MessageOrigin& o) { return o.kind == MessageOrigin::Kind::human; };
  return human(in.origin) || (in.resumes && human(*in.resumes));
}

// The media blocks of `media` that no message of the session holds yet:
// work paused mid-turn that goes on in the chat it began in finds the
// person's message there with its files, and the model is given each once.
Result<std::vector<Block>> not_in_session(CoreState& state, std::int64_t session,
                                          std::vector<Block> media) {
  if (media.empty()) return media;
  auto db = state.lock_db();
  std::set<std::filesystem::path> held;
  for (const db::Message& m : VORLEN_TRY(db::session_messages(*db, session))) {
    for (const Block& b : m.blocks) {
      const auto* image = b.as<Block::Image>();
      if (!image) continue;
      std::filesystem::path file = db::made_picture_file(*db, state.paths.root, image->path);
      if (!file.empty()) held.insert(std::move(file));
    }
  }
  std::erase_if(media, [&](const Block& b) {
    const auto* image = b.as<Block::Image>();
    return image && held.count(db::made_picture_file(*db, state.paths.root, image->path));
  });
  return media;
}

// What preparation settles for the call loop.
struct Prepared {
  db::Agent agent;  // the working copy, its model settled
  std::int64_t session = 0;
  std::string system;
  std::vector<std::string> tool_groups;
  std::vector<providers::ToolSpec> tools;
  std::string model_text;  // the incoming message as the model sees it
  // Held copies of later messages that this turn's model does not read:
  // each runs in a turn of its own.
  std::vector<std::int64_t> hidden;
};

Result<Prepared> prepare(const std::shared_ptr<CoreState>& sp, const RunInput& in) {
  CoreState& state = *sp;
  Prepared p;
  p.agent = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::agent_by_id(*db, in.agent_id);
  }());
  ChatServices chat = chat_services();
  if (chat.chat_model) {
    if (auto m = chat.chat_model(state, in.agent_id)) p.agent.model = *m;
  }
  if (in.model && !check_cheaper_model(state, p.agent.model, *in.model)) {
    p.agent.model = *in.model;
  }

  bool current = true;
  p.session = VORLEN_TRY([&]() -> Result<std::int64_t> {
    auto db = state.lock_db();
    std::int64_t session = VORLEN_TRY(db::current_session(*db, in.agent_id));
    if (!in.chat_temporary) return session;
    if (*in.chat_temporary) {
      // Its temporary chat closed: the message went with it.
      if (!VORLEN_TRY(db::is_current_chat(*db, in.agent_id, *in.chat)))
        return Error::with(std::string(db::kChatGone), db::ChatGone{});
      return session;
    }
    if (!VORLEN_TRY(db::session_is_temporary(*db, session))) return session;
    // A temporary chat opened since the worker took this ordinary chat's
    // message: it runs in the chat it was sent into, which its kept row
    // kept (db::close_sessions), as a turn under way when a chat ends does;
    // where that chat only grew past its size, in the session it went on in.
    // Work for an agent whose only chat was temporary runs in the ordinary
    // chat made for it, made again should a chat's end take it while it is
    // still empty (run_turn tries again).
    current = false;
    if (!in.chat) return work::ordinary_chat_behind(*db, in.agent_id, session);
    std::int64_t sent_to = VORLEN_TRY(db::carried_on_session(*db, in.agent_id, *in.chat));
    VORLEN_TRY(db::session_still_there(*db, sent_to));
    return sent_to;
  }());
  auto size_text = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::kv_get(*db, "ctx:" + std::to_string(p.session));
  }());
  if (current && read_session_size(size_text) > kSessionTokenLimit) {
    // The message goes into the next chat, and the files it names with it:
    // the model sees them there, and the page's resend of one finds it in
    // the chat it was sent to.
    db::ChatEnding how;
    how.carries_on = true;
    if (carries_persons_files(in)) how.waiting.push_back(in.text);
    VORLEN_TRY(end_agent_chat(state, in.agent_id, how));
    p.session = VORLEN_TRY([&] {
      auto db = state.lock_db();
      return db::current_session(*db, in.agent_id);
    }());
    state.emit_event(rpc::session_event(in.agent_id));
  }

  std::string sys_key = "sys:" + std::to_string(p.session);
  auto stored_system = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::kv_get(*db, sys_key);
  }());
  if (stored_system) {
    p.system = *stored_system;
    // A path is read against the data folder where it is now: a chat begun
    // before the folder moved, or in the folder a save or backup came from,
    // is told the workspace its paths now reach.
    if (auto moved = VORLEN_TRY(with_workspace_now(state, p.agent, p.system))) {
      p.system = std::move(*moved);
      auto db = state.lock_db();
      VORLEN_TRY(db::set_session_entry(*db, p.session, sys_key, p.system));
    }
  } else {
    p.system = VORLEN_TRY(build_system_prompt(state, p.agent));
    auto db = state.lock_db();
    VORLEN_TRY(db::set_session_entry(*db, p.session, sys_key, p.system));
  }

  std::string tools_key = "tools:" + std::to_string(p.session);
  auto stored_tools = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::kv_get(*db, tools_key);
  }());
  if (auto groups = parse_session_tools(stored_tools)) {
    p.tool_groups = std::move(*groups);
  } else {
    p.tool_groups = p.agent.tools;
    auto db = state.lock_db();
    VORLEN_TRY(db::set_session_entry(*db, p.session, tools_key, json_text(Json(p.tool_groups))));
  }
  if (auto catalogue = tool_services().catalogue) {
    db::Agent with_groups = p.agent;
    with_groups.tools = p.tool_groups;
    p.tools = catalogue(with_groups);
  }

  std::string footer = budget_footer(state, in.agent_id);
  TranscriptLine tl = transcript_line(in.origin, in.text, footer);
  p.model_text = tl.line;
  if (chat.shared_context_block) {
    p.model_text = VORLEN_TRY(chat.shared_context_block(state, in.agent_id, p.session, tl.line));
  }
  if (carries_persons_files(in) && chat.gather_files) {
    // The files it names join the chat it runs in, from the agent's other
    // ordinary chats: it may run long after the chat it was sent to ended,
    // or in a village a copy brought back.
    VORLEN_TRY(chat.gather_files(state, in.agent_id, p.session, in.text));
  }
  std::vector<Block> media;
  if (carries_persons_files(in) && chat.attachment_media) {
    media = chat.attachment_media(state, in.agent_id, in.text, p.session);
    if (in.resumes) media = VORLEN_TRY(not_in_session(state, p.session, std::move(media)));
  }
  std::optional<db::Message> held;
  if (in.retry) {
    // A "Try again": the failed turn stored the message in this chat unless
    // it failed before that, or the chat ended since; then it is stored now.
    held = VORLEN_TRY(retried_copy(state, p.session, in.origin, in.text));
  } else if (in.already_stored) {
    held = VORLEN_TRY(waiting_held_copy(state, p.session, tl, in.text));
    if (!held) held = VORLEN_TRY(held_copy(state, p.session, tl, in.text));
    if (!held && in.chat && *in.chat != p.session) {
      // Held in a chat that has ended since: the copy and its pause notice
      // move to the chat it runs in, so that it is stored once and read
      // there with its answer.
      held = VORLEN_TRY(held_copy(state, *in.chat, tl, in.text));
      if (held) VORLEN_TRY(move_held_copy(state, *held, p.session));
    }
    if (held) p.hidden = VORLEN_TRY(bring_held_copy_forward(state, in.agent_id, *held));
  }
  if (held) {
    // The shared context comes after the line it was given with.
    std::string_view context = p.model_text;
    context.remove_prefix(std::min(context.size(), tl.line.size()));
    VORLEN_TRY(complete_held_copy(state, *held, context, media, in.paused_row));
    if (in.retry && in.pending_say) {
      // Its words are in the chat: the "Try again" is used up here, as a
      // message's kept row is where the message is stored, so that a stop
      // from now on does not run the turn again at the next start.
      auto db = state.lock_db();
      VORLEN_TRY(db::delete_pending_say(*db, *in.pending_say));
    }
  } else {
    // Work the allowance cut off mid-turn carries on before the messages
    // held after it, whose copies stand at the end of the chat: they wait
    // for their own turns.
    if (in.resumes) p.hidden = VORLEN_TRY(waiting_copies_at_end(state, p.session));
    std::vector<Block> blocks{Block::Text{p.model_text}};
    blocks.insert(blocks.end(), media.begin(), media.end());
    VORLEN_TRY(store_and_announce(state, in.agent_id, p.session, "user", tl.kind, tl.peer, in.text,
                                  blocks, in.pending_say, in.under_way, in.paused_row));
  }
  return p;
}

}  // namespace

Result<std::optional<db::Message>> retried_copy(CoreState& state, std::int64_t session,
                                                const MessageOrigin& origin,
                                                std::string_view text) {
  return held_copy(state, session, transcript_line(origin, text, ""), text, true);
}

std::string call_limit_answer() {
  return "I stopped after " + std::to_string(kMaxModelCalls) +
         " steps without finishing. Ask me to continue if it's worth it.";
}

namespace {

// The model calls of a prepared turn, until its answer or its end.
TurnOutcome run_prepared(const std::shared_ptr<CoreState>& sp, const RunInput& in,
                         const CancelToken& cancel, Prepared& p) {
  CoreState& state = *sp;
  const std::int64_t agent_id = in.agent_id;

  if (providers::uses_cli_provider(p.agent.model)) {
    CodingCliRunner runner = coding_cli_runner();
    if (!runner) {
      return TurnOutcome::failed_with(
          Error(p.agent.model + " runs through a coding-agent program, which this build can't "
                                "start yet"));
    }
    CodingRun run{p.tool_groups, in.chain, agent_id, p.session, p.agent, p.system, p.model_text};
    auto result = race_cancel<CodingAnswer>(
        [sp, run = std::move(run), runner, cancel] { return runner(sp, run, cancel); }, cancel);
    if (!result || cancel.cancelled()) return TurnOutcome::stopped();
    if (!*result) return TurnOutcome::failed_with(result->error());
    CodingAnswer answer = result->take();
    if (answer.paused) return TurnOutcome::paused();
    keep_for_asker(state, asker_answer(in, p.agent.slug, answer.text));
    return TurnOutcome::answered_with(std::move(answer.text));
  }

  std::string effort = p.agent.effort ? *p.agent.effort : (p.agent.is_mayor ? "medium" : "low");
  for (int calls = 0;; ++calls) {
    if (calls == kMaxModelCalls) {
      keep_for_asker(state, asker_answer(in, p.agent.slug, call_limit_answer()));
      return TurnOutcome::answered_with(call_limit_answer());
    }
    if (cancel.cancelled()) return TurnOutcome::stopped();

    auto [spent, allowance] = budget_today(state);
    if (!(spent < allowance)) {
      Status halted = halt_for_allowance(state);
      if (!halted) return TurnOutcome::failed_with(halted.error());
      return TurnOutcome::paused();
    }
    set_agent_state(state, agent_id, AgentState::thinking, "");

    // A temporary chat that closed since the turn last stored something took
    // every message of its session: the turn ends here, rather than calling
    // the model with nothing to read (and, were it refused, raising a fault
    // that carries the closed chat's words).
    auto messages = [&]() -> Result<std::vector<db::Message>> {
      auto db = state.lock_db();
      VORLEN_TRY(db::session_still_there(*db, p.session));
      return db::session_messages(*db, p.session);
    }();
    if (!messages) return TurnOutcome::failed_with(messages.error());
    Settings settings = agent_settings(state, current_settings(state), p.agent);

    StreamForwarder forwarder(StreamKind::accumulating, sp, agent_id, p.session);
    ModelRequest request;
    request.temperature = p.agent.temperature;
    request.agent = p.agent.slug;
    request.model = p.agent.model;
    request.system = p.system;
    std::erase_if(*messages, [&](const db::Message& m) {
      return std::find(p.hidden.begin(), p.hidden.end(), m.id) != p.hidden.end();
    });
    request.messages = model_history(*messages);
    find_pictures_again(request.messages, state);
    request.tools = p.tools;
    request.effort = effort;
    request.stream = forwarder.take_sender();
    request.max_tokens = kMaxOutputTokens;

    auto started = std::chrono::steady_clock::now();
    auto client = client_of(state);
    ModelCaller caller = model_caller();
    // The call owns its request, and with it the stream's sending end: the
    // stream closes when the call is over, whether or not anyone waits.
    auto reply = race_cancel<ModelReply>(
        [client, caller = std::move(caller), settings = std::move(settings),
         request = std::move(request), cancel]() mutable {
          auto r = caller ? caller(settings, request, cancel)
                          : providers::route_provider_turn(*client, settings, request, cancel);
          request.stream.reset();
          return r;
        },
        cancel);
    // A call that gave no reply ends its stream here. Keeping its text is
    // a courtesy: should the store refuse it, the turn still ends as it
    // would have, with the reason it stopped or failed.
    if (!reply || cancel.cancelled()) {
      (void)end_unfinished_stream(state, agent_id, p.session, forwarder);
      return TurnOutcome::stopped();
    }
    forwarder.wait();
    if (!*reply) {
      (void)end_unfinished_stream(state, agent_id, p.session, forwarder);
      return TurnOutcome::failed_with(reply->error());
    }
    state.emit_event(rpc::stream_end_event(agent_id, p.session));
    ModelReply r = reply->take();
    auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count());

    std::string call_model = r.model ? *r.model : p.agent.model;
    trace_call(p.agent.slug, call_model, r);
    Status accounted = record_turn_cost(state, p.agent, call_model, r.usage, false, 0, ms);
    if (!accounted) return TurnOutcome::failed_with(accounted.error());
    {
      std::uint64_t prompt =
          r.usage.input_tokens + r.usage.cache_read_tokens + r.usage.cache_creation_tokens;
      auto db = state.lock_db();
      Status s = db::set_session_entry(*db, p.session, "ctx:" + std::to_string(p.session),
                                       std::to_string(prompt));
      if (!s) return TurnOutcome::failed_with(s.error());
    }

    std::string text;
    bool first = true;
    struct Use {
      const Block::ToolUse* call;
      bool whole;
    };
    std::vector<Use> uses;
    for (std::size_t i = 0; i < r.blocks.size(); ++i) {
      const Block& b = r.blocks[i];
      if (const auto* t = b.as<Block::Text>()) {
        if (!first) text += '\n';
        text += t->text;
        first = false;
      } else if (const auto* u = b.as<Block::ToolUse>()) {
        bool whole = std::find(r.unfinished_calls.begin(), r.unfinished_calls.end(), i) ==
                     r.unfinished_calls.end();
        uses.push_back({u, whole});
      }
    }
    // A reply without calls is the turn's answer: an asker's copy of it is
    // kept with it.
    std::string answer = trim(text).empty() ? std::string("(no answer)") : text;
    std::optional<AskerAnswer> asker;
    if (uses.empty()) asker = asker_answer(in, p.agent.slug, answer);
    Result<std::int64_t> stored =
        store_message(state, agent_id, p.session, "assistant", "assistant", std::nullopt, text,
                      r.blocks, std::nullopt, std::nullopt, asker);
    if (!stored) return TurnOutcome::failed_with(stored.error());
    const std::int64_t reply_id = *stored;
    if (uses.empty()) return TurnOutcome::answered_with(std::move(answer));

    ToolServices tools = tool_services();
    std::vector<Block> results;
    for (const auto& [use, whole] : uses) {
      if (cancel.cancelled()) return TurnOutcome::stopped();
      RunningCall call{reply_id, p.session, use->id, use->name};
      if (!whole) {
        results.push_back(unfinished_call_result(*use, providers::reached_output_limit(r)));
        keep_result(state, call, results.back());
        continue;
      }
      set_agent_state(state, agent_id, AgentState::working, activity_of(*use));
      std::optional<Result<ToolOutput>> out;
      if (!tools.run_tool) {
        out = Result<ToolOutput>(Error("no tools can run in this build yet"));
      } else {
        out = race_cancel<ToolOutput>(
            [sp, run = tools.run_tool, agent = p.agent, name = use->name, input = use->input,
             chain = in.chain, cancel, call] {
              RunningCallScope running(call);
              return run(sp, agent, name, input, chain, cancel);
            },
            cancel);
      }
      // A call that ended with the stop is answered by the worker's note,
      // unless it kept its result with its action (a send).
      if (!out || cancel.cancelled()) return TurnOutcome::stopped();
      if (!*out) {
        results.push_back(tool_error_result(*use, out->error()));
        keep_result(state, call, results.back());
        continue;
      }
      Block::ToolResult res;
      res.tool_use_id = use->id;
      res.name = use->name;
      res.content = (*out)->content;
      res.is_error = (*out)->is_error;
      res.peer = (*out)->extra;
      results.emplace_back(std::move(res));
      keep_result(state, call, results.back());
    }
    Result<std::int64_t> kept = store_message(state, agent_id, p.session, "user", "tool",
                                              std::nullopt, "", results, std::nullopt, reply_id);
    if (!kept) return TurnOutcome::failed_with(kept.error());
  }
}

TurnOutcome run_turn(const std::shared_ptr<CoreState>& sp, const RunInput& in,
                     const CancelToken& cancel) {
  // The chat may close between finding its session and storing the message
  // there: the message then runs in the chat that is current, as one that
  // waited would, if that chat is of its kind (prepare); a temporary chat's
  // message that went with its chat is dropped.
  auto prepared = prepare(sp, in);
  for (int again = 0; again < 3 && !prepared && db::chat_gone(prepared.error()); ++again) {
    prepared = prepare(sp, in);
  }
  if (!prepared) return TurnOutcome::failed_with(prepared.error());
  TurnOutcome outcome = run_prepared(sp, in, cancel, *prepared);
  put_held_copies_after(*sp, in.agent_id, prepared->session, std::move(prepared->hidden));
  return outcome;
}

}  // namespace

TurnOutcome agent_run(const std::shared_ptr<CoreState>& sp, const RunInput& in,
                      const CancelToken& cancel) {
  TurnOutcome outcome = run_turn(sp, in, cancel);
  // Its chat closed and took its session: nothing more of it is stored, and
  // that is no fault.
  if (outcome.kind == TurnOutcome::Kind::failed && db::chat_gone(*outcome.error)) {
    return TurnOutcome::dropped();
  }
  return outcome;
}

}  // namespace vorlen::agents
