// System prompt, transcript lines, origins and open tool calls; see prompt.h.
#include "core/agents/prompt.h"

#include <map>
#include <optional>

#include "core/agents/call_results.h"
#include "core/agents/chat_items.h"
#include "core/agents/open_calls.h"
#include "core/agents/states.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/providers/providers.h"
#include "core/rpc/events.h"
#include "core/sandbox/workspace.h"
#include "core/state/state.h"

namespace vorlen::agents {

namespace {

bool holds(const std::vector<std::string>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace

Result<std::string> workspace_folder(CoreState& state, const db::Agent& agent) {
  return db::lossy_path_string(VORLEN_TRY(sandbox::workspace_of(state, agent)));
}

Result<std::string> build_system_prompt(CoreState& state, const db::Agent& agent) {
  std::string vorlen_name;
  std::vector<db::Agent> neighbours;
  std::vector<db::Vorlen> others;
  std::string notes;
  std::int64_t library = 0;
  {
    auto db = state.lock_db();
    auto vorlens = VORLEN_TRY(db::list_vorlens(*db));
    for (const auto& v : vorlens) {
      if (v.id == agent.vorlen_id) vorlen_name = v.name;
    }
    auto agents = VORLEN_TRY(db::list_agents(*db, false));
    for (auto& a : agents) {
      if (a.vorlen_id == agent.vorlen_id && a.id != agent.id) neighbours.push_back(std::move(a));
    }
    for (auto& v : vorlens) {
      if (v.id != agent.vorlen_id) others.push_back(std::move(v));
    }
    notes = VORLEN_TRY(db::agent_notes(*db, agent.id));
    library = VORLEN_TRY(db::library_count(*db, agent.vorlen_id));
  }

  std::string p;
  auto line = [&](std::string_view s) {
    p += s;
    p += '\n';
  };
  line("You are " + to_upper(agent.slug) + ", an agent who lives in a cottage in the vorlen of " +
       vorlen_name + ". A vorlen is a small village of AI agents working for one human.");
  line("Your role: " + agent.role);
  line("");
  line(agent.prompt);
  line("");
  line("How the vorlen works:");
  line("- Every agent keeps its own memory. Nobody sees your conversation unless you send it.");
  line(
      "- ask(to, question) when you need an answer back; send(to, message) for a one-way note. "
      "Pass short summaries, never transcripts.");
  line("- The library is shared (" + std::to_string(library) +
       " notes now). File durable facts with library_file. Before fetching or re-reading "
       "anything, try library_search or bookkeeper.");
  line("- Your NOTES (below) are your private scratchpad; keep them short.");
  line(
      "- If only the human can decide or provide something, use petition. Commands that reach "
      "beyond your sandbox become petitions automatically.");
  line(
      "- The whole vorlen shares one small daily budget, shown with each message. Be terse. "
      "Don't repeat work. Hand errands to the cheapest neighbour who can do them.");
  if (agent.is_mayor) {
    line("");
    line(
        "You are the Mayor: the human talks to you unless they pick someone else. Do small "
        "things yourself. When an errand needs a skill no neighbour has, hire_agent a "
        "specialist (it's ready at once), then ask it, and tell the human you did.");
    line(
        "When an errand is simple (a lookup, a short summary, a tidy-up) and the neighbour runs "
        "on a dear model, pass a cheaper model from the same provider in ask or send. The "
        "village keeps what that saves as coins, which pay for buildings and cottages. Never do "
        "it for work that needs the neighbour's full model.");
  }
  if (holds(agent.tools, "shell") || holds(agent.tools, "files")) {
    std::string folder = VORLEN_TRY(workspace_folder(state, agent));
    line("");
    line("Your workspace folder is " + folder + ". Shell commands run there " +
         (holds(agent.tools, "net") ? "with network access" : "with no network") + ".");
  }
  line("");
  line("Neighbours:");
  if (neighbours.empty()) line("(none yet)");
  for (const auto& n : neighbours) line("- @" + n.slug + " (" + n.model + "): " + n.role);
  if (!others.empty()) {
    line("");
    line("Other dunmirs (reach them by road, sparingly):");
    for (const auto& v : others) {
      line("- @" + to_lower(v.name) + "/mayor runs the dunmir " + v.name);
    }
  }
  line("");
  line("Your notes:");
  std::string_view trimmed = trim(notes);
  line(trimmed.empty() ? std::string_view("(empty)") : trimmed);
  return p;
}

Result<std::optional<std::string>> with_workspace_now(CoreState& state, const db::Agent& agent,
                                                      std::string_view system) {
  static constexpr std::string_view kLead = "\nYour workspace folder is ";
  static constexpr std::string_view kTail = ". Shell commands run there ";
  // The line comes after the village's rules, which follow the agent's own
  // prompt: words of that prompt never stand for it.
  std::size_t from = system.find("\nHow the vorlen works:\n");
  std::size_t at = system.find(kLead, from == std::string_view::npos ? 0 : from);
  if (at == std::string_view::npos) return std::optional<std::string>();
  const std::size_t start = at + kLead.size();
  const std::size_t end = system.find(kTail, start);
  if (end == std::string_view::npos ||
      system.substr(start, end - start).find('\n') != std::string_view::npos) {
    return std::optional<std::string>();
  }
  // A workspace that can't be made now leaves the prompt as the chat began,
  // and the turn goes on as it did before the folder moved.
  auto folder = workspace_folder(state, agent);
  if (!folder || system.substr(start, end - start) == *folder) return std::optional<std::string>();
  std::string out(system);
  out.replace(start, end - start, *folder);
  return std::optional<std::string>(std::move(out));
}

TranscriptLine transcript_line(const MessageOrigin& origin, std::string_view text,
                               std::string_view footer) {
  TranscriptLine t;
  switch (origin.kind) {
    case MessageOrigin::Kind::human:
      t.kind = "human";
      t.line = "[from the human] " + std::string(text);
      break;
    case MessageOrigin::Kind::agent:
      t.kind = "from";
      t.peer = origin.slug;
      t.line = "[from @" + origin.slug + "] " + std::string(text);
      break;
    case MessageOrigin::Kind::system:
      t.kind = "system";
      t.line = "[dunmir] " + std::string(text);
      break;
  }
  if (!footer.empty()) {
    t.line += '\n';
    t.line += footer;
  }
  return t;
}

std::string origin_text(const MessageOrigin& origin) {
  switch (origin.kind) {
    case MessageOrigin::Kind::human: return "human";
    case MessageOrigin::Kind::agent:
      return "agent:" + std::to_string(origin.agent_id) + ":" + origin.slug;
    case MessageOrigin::Kind::system: return "system";
  }
  return "system";
}

MessageOrigin parse_origin(std::string_view text) {
  std::size_t first = text.find(':');
  if (first == 5) {
    std::size_t second = text.find(':', first + 1);
    if (second != std::string_view::npos) {
      auto id = db::parse_decimal_i64(text.substr(first + 1, second - first - 1));
      if (id) {
        std::string_view head = text.substr(0, first);
        if (head == "agent") {
          return MessageOrigin::agent(std::string(text.substr(second + 1)), *id);
        }
        if (head == "human") return MessageOrigin::human();
        return MessageOrigin::system();
      }
    }
  }
  std::string_view head = first == std::string_view::npos ? text : text.substr(0, first);
  return head == "human" ? MessageOrigin::human() : MessageOrigin::system();
}

namespace {

// When the session's last message is the agent's reply, one result for each
// tool call of that reply: the result kept for it when it was known before
// the stop, else an error result holding `note`; and the reply's id. Only
// that message is read: a long chat is not loaded to look at its end.
struct OpenCalls {
  std::int64_t reply = 0;
  std::vector<Block> results;
};

Result<OpenCalls> open_call_results(db::Connection& c, std::int64_t session,
                                    std::string_view note) {
  std::vector<db::Message> last = VORLEN_TRY(db::newest_session_messages(c, session, 1));
  OpenCalls open;
  if (last.empty() || last.back().role != "assistant") return open;
  open.reply = last.back().id;
  std::map<std::string, Block::ToolResult> kept;
  for (const Block& b : last.back().blocks) {
    const auto* use = b.as<Block::ToolUse>();
    if (!use) continue;
    if (kept.empty() && open.results.empty()) kept = VORLEN_TRY(kept_call_results(c, open.reply));
    if (auto known = kept.find(use->id); known != kept.end()) {
      open.results.emplace_back(known->second);
      continue;
    }
    open.results.emplace_back(unfinished_result(*use, note));
  }
  return open;
}

}  // namespace

Result<std::optional<db::Message>> close_open_calls_locked(db::Connection& c, std::int64_t agent_id,
                                                           std::int64_t session,
                                                           const ClosingNote& closing) {
  OpenCalls open = VORLEN_TRY(open_call_results(c, session, closing.result));
  if (open.results.empty() && !closing.even_without_calls) return std::optional<db::Message>();
  db::Savepoint sp = VORLEN_TRY(db::Savepoint::begin(c, "close_open_calls"));
  db::Message stored = VORLEN_TRY(db::insert_message(c, session, agent_id, "user", closing.kind,
                                                     std::nullopt, closing.text, open.results));
  if (open.reply != 0) VORLEN_TRY(drop_kept_call_results(c, open.reply));
  VORLEN_TRY(sp.release());
  return std::optional<db::Message>(std::move(stored));
}

Status close_open_tool_calls(CoreState& state, std::int64_t agent_id, std::string_view note) {
  ClosingNote closing;
  closing.result = note;
  closing.kind = "tool";
  std::optional<db::Message> stored = VORLEN_TRY([&]() -> Result<std::optional<db::Message>> {
    auto db = state.lock_db();
    const std::int64_t session = VORLEN_TRY(db::current_session(*db, agent_id));
    return close_open_calls_locked(*db, agent_id, session, closing);
  }());
  if (stored)
    state.emit_event(rpc::chat_event(agent_id, stored->session_id, chat_items_of(*stored)));
  return ok_status();
}

namespace {

// Whether a chat's end was cut short: a reply's calls left open, or the
// person's message with nothing after it (its turn had stored it).
bool cut_short(const std::vector<db::Message>& chat) {
  return !open_replies(chat).empty() ||
         (!chat.empty() && chat.back().role == "user" && chat.back().kind == "human");
}

// The chat whose turn was cut short. A turn already running when a
// temporary chat opened goes on in the ordinary chat its message was sent
// to: when the temporary chat's own end is whole and the ordinary chat
// before it was cut short, the mark goes there, not among the temporary
// chat's words (which go with it).
Result<std::int64_t> interrupted_session(db::Connection& c, std::int64_t agent_id,
                                         std::int64_t open) {
  if (!VORLEN_TRY(db::session_is_temporary(c, open))) return open;
  if (cut_short(VORLEN_TRY(db::session_messages(c, open)))) return open;
  auto before = VORLEN_TRY(db::ordinary_session_behind(c, agent_id, open));
  if (before && cut_short(VORLEN_TRY(db::session_messages(c, *before)))) return *before;
  return open;
}

}  // namespace

Result<ClosedChat> close_interrupted_chat_locked(db::Connection& c, std::int64_t agent_id,
                                                 bool even_without_calls) {
  // A chat ended while the turn ran has nothing left open, and a note alone
  // would start a chat of its own.
  ClosedChat closed;
  std::optional<std::int64_t> session = VORLEN_TRY(db::open_session(c, agent_id));
  if (!session) return closed;
  if (even_without_calls) session = VORLEN_TRY(interrupted_session(c, agent_id, *session));
  const std::vector<db::Message> chat = VORLEN_TRY(db::session_messages(c, *session));
  const std::vector<OpenReply> open = open_replies(chat);
  db::Savepoint sp = VORLEN_TRY(db::Savepoint::begin(c, "close_interrupted_chat"));
  // The newest first: a message stored after a reply moves only the
  // messages after it, whose own calls are answered already.
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    const db::Message& reply = chat[it->at];
    const auto kept = VORLEN_TRY(kept_call_results(c, reply.id));
    std::vector<Block> results;
    for (const Block::ToolUse* use : it->calls) {
      auto known = kept.find(use->id);
      results.emplace_back(known != kept.end() ? known->second
                                               : unfinished_result(*use, kInterruptedResult));
    }
    InsertedAfter stored = VORLEN_TRY(
        insert_message_after(c, reply, "user", kInterruptedKind, kInterruptedNote, results));
    VORLEN_TRY(drop_kept_call_results(c, reply.id));
    if (stored.moved) {
      closed.within = true;
    } else {
      closed.at_end = std::move(stored.message);
    }
  }
  if (!closed.any() && even_without_calls) {
    closed.at_end = VORLEN_TRY(db::insert_message(c, *session, agent_id, "user", kInterruptedKind,
                                                  std::nullopt, kInterruptedNote, {}));
  }
  VORLEN_TRY(sp.release());
  return closed;
}

void announce_closed(CoreState& state, std::int64_t agent_id, const ClosedChat& closed) {
  if (closed.within) {
    state.emit_event(rpc::session_event(agent_id));
  } else if (closed.at_end) {
    state.emit_event(
        rpc::chat_event(agent_id, closed.at_end->session_id, chat_items_of(*closed.at_end)));
  }
}

Status close_interrupted_chat(CoreState& state, std::int64_t agent_id) {
  ClosedChat closed = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return close_interrupted_chat_locked(*db, agent_id, true);
  }());
  announce_closed(state, agent_id, closed);
  return ok_status();
}

Settings agent_settings(CoreState& state, const Settings& settings, const db::Agent& agent) {
  Settings copy = settings;
  std::string_view provider = providers::provider_of(agent.model);
  if (provider == "anthropic" || provider == "openai") {
    if (auto key = agent_own_key(state, agent.id, provider)) {
      if (provider == "anthropic") {
        copy.anthropic.api_key = *key;
      } else {
        copy.openai.api_key = *key;
      }
    }
  }
  return copy;
}

std::optional<std::vector<std::string>> parse_session_tools(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = try_parse_json(*text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace vorlen::agents
