// Tool calls without results; see open_calls.h.
#include "core/agents/open_calls.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/agents/call_results.h"
#include "core/agents/chat_items.h"
#include "core/agents/prompt.h"
#include "core/db/sessions.h"

namespace vorlen::agents {

namespace {

std::vector<const Block::ToolUse*> calls_of(const db::Message& m) {
  std::vector<const Block::ToolUse*> calls;
  for (const Block& b : m.blocks) {
    if (const auto* use = b.as<Block::ToolUse>()) calls.push_back(use);
  }
  return calls;
}

// Takes the call that `result` answers out of `open`; false when none of
// them is answered by it.
bool answers_one(std::vector<const Block::ToolUse*>& open, const Block::ToolResult& result) {
  auto it = std::find_if(open.begin(), open.end(),
                         [&](const Block::ToolUse* use) { return use->id == result.tool_use_id; });
  if (it == open.end()) return false;
  open.erase(it);
  return true;
}

// Moves message `from` of `session` to the free id `to`, with what refers
// to it.
Status move_message(db::Connection& c, std::int64_t session, std::int64_t from, std::int64_t to) {
  VORLEN_TRY(c.execute("UPDATE messages SET id=? WHERE id=?", {to, from}));
  VORLEN_TRY(c.execute("UPDATE earnings SET after_message=? WHERE session_id=? AND after_message=?",
                       {to, session, from}));
  return move_kept_call_results(c, from, to);
}

}  // namespace

std::vector<OpenReply> open_replies(const std::vector<db::Message>& chat) {
  std::vector<OpenReply> out;
  std::optional<OpenReply> last;  // the newest reply read, with its calls not yet answered
  auto done_with_last = [&] {
    if (last && !last->calls.empty()) out.push_back(std::move(*last));
    last.reset();
  };
  for (std::size_t i = 0; i < chat.size(); ++i) {
    const db::Message& m = chat[i];
    if (m.blocks.empty() && !is_text_only_answer(m)) continue;
    if (m.role == "assistant") {
      done_with_last();
      last = OpenReply{i, calls_of(m)};
      continue;
    }
    if (!last) continue;
    for (const Block& b : m.blocks) {
      if (const auto* r = b.as<Block::ToolResult>()) (void)answers_one(last->calls, *r);
    }
  }
  done_with_last();
  return out;
}

Block::ToolResult unfinished_result(const Block::ToolUse& use, std::string_view note) {
  Block::ToolResult r;
  r.tool_use_id = use.id;
  r.name = use.name;
  r.content = std::string(note);
  r.is_error = true;
  if (use.input.is_object()) {
    auto to = use.input.find("to");
    if (to != use.input.end() && to->is_string()) r.peer = to->get<std::string>();
  }
  return r;
}

std::vector<providers::ProviderMessage> model_history(const std::vector<db::Message>& chat) {
  std::vector<providers::ProviderMessage> out;
  out.reserve(chat.size());
  std::vector<const Block::ToolUse*> open;  // the last reply's calls not yet answered
  std::size_t after_reply = 0;              // where that reply's answers begin in `out`
  auto answer_the_rest = [&] {
    if (open.empty()) return;
    std::vector<Block> results;
    for (const Block::ToolUse* use : open) {
      results.emplace_back(unfinished_result(*use, kInterruptedResult));
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(after_reply),
               providers::ProviderMessage{"user", std::move(results)});
    open.clear();
  };
  for (const db::Message& m : chat) {
    // Notes kept as text only never reach the model; an answer kept as its
    // text alone goes as what the agent said.
    const bool text_only = is_text_only_answer(m);
    if (m.blocks.empty() && !text_only) continue;
    if (m.role == "assistant") {
      answer_the_rest();
      out.push_back(text_only ? providers::ProviderMessage{m.role, {Block::Text{m.text}}}
                              : providers::ProviderMessage{m.role, m.blocks});
      after_reply = out.size();
      open = calls_of(m);
      continue;
    }
    std::vector<Block> blocks;
    blocks.reserve(m.blocks.size());
    for (const Block& b : m.blocks) {
      const auto* r = b.as<Block::ToolResult>();
      if (r && !answers_one(open, *r)) continue;  // a result of no call open here
      blocks.push_back(b);
    }
    if (!blocks.empty()) out.push_back(providers::ProviderMessage{m.role, std::move(blocks)});
  }
  answer_the_rest();
  return out;
}

Result<InsertedAfter> insert_message_after(db::Connection& c, const db::Message& after,
                                           std::string_view role, std::string_view kind,
                                           std::string_view text,
                                           const std::vector<Block>& blocks) {
  std::vector<std::int64_t> later;
  for (const db::Row& r :
       VORLEN_TRY(c.query_all("SELECT id FROM messages WHERE session_id=? AND id>? ORDER BY id",
                              {after.session_id, after.id}))) {
    later.push_back(VORLEN_TRY(r.get<std::int64_t>(0)));
  }
  if (later.empty()) {
    db::Message m = VORLEN_TRY(db::insert_message(c, after.session_id, after.agent_id, role, kind,
                                                  std::nullopt, text, blocks));
    return InsertedAfter{std::move(m), false};
  }
  // Newest first, each into the place the one after it left (the newest
  // into a new id past every other), so that no two share an id on the way.
  std::int64_t free_id =
      VORLEN_TRY(c.query_value<std::int64_t>("SELECT COALESCE(MAX(id),0)+1 FROM messages"));
  for (auto it = later.rbegin(); it != later.rend(); ++it) {
    VORLEN_TRY(move_message(c, after.session_id, *it, free_id));
    free_id = *it;
  }
  db::Message m = VORLEN_TRY(db::insert_message(c, after.session_id, after.agent_id, role, kind,
                                                std::nullopt, text, blocks));
  VORLEN_TRY(c.execute("UPDATE messages SET id=? WHERE id=?", {later.front(), m.id}));
  m.id = later.front();
  return InsertedAfter{std::move(m), true};
}

Result<std::int64_t> move_message_to_end(db::Connection& c, std::int64_t session, std::int64_t id) {
  std::int64_t free_id =
      VORLEN_TRY(c.query_value<std::int64_t>("SELECT COALESCE(MAX(id),0)+1 FROM messages"));
  VORLEN_TRY(move_message(c, session, id, free_id));
  return free_id;
}

}  // namespace vorlen::agents
