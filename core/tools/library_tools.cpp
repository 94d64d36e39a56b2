// The library, bookkeeper and notes tools (bodies.h).
//
// Filing keeps the read mark flowing: a note filed by a marked turn carries
// the mark, and reading it marks the reader. Each store operation takes the
// database lock for itself; the bookkeeper's model call is made with no lock
// held.
#include <chrono>

#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/rpc/events.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/tools/bodies.h"
#include "core/tools/marks.h"
#include "core/tools/tools_internal.h"

namespace vorlen::tools::detail {

namespace {

constexpr std::int64_t kSearchResults = 8;
constexpr std::size_t kSearchBodyChars = 120;
constexpr std::int64_t kBookkeeperNotes = 5;
constexpr std::size_t kBookkeeperNoteChars = 1500;
constexpr std::size_t kLibraryTextChars = 1800;
constexpr std::uint32_t kBookkeeperMaxTokens = 1024;
constexpr std::string_view kBookkeeperModel = "claude-haiku-5-5";
constexpr std::string_view kBookkeeperSystem =
    "You are the dunmir's bookkeeper. Answer the question in at most four short sentences using "
    "only the library notes given. Cite note numbers like #3. If the notes don't say, reply 'Not "
    "in the library.'";

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Reading a note that came from outside data marks the reading turn.
Status carry_all(CoreState& core, std::int64_t agent_id,
                 const std::vector<db::LibraryNote>& notes) {
  for (const db::LibraryNote& n : notes) VORLEN_TRY(carry_library_read(core, agent_id, n.id));
  return ok_status();
}

}  // namespace

Result<ToolOutput> tool_library_file(const ToolContext& ctx, std::string_view title,
                                     std::string_view body, std::string_view tags) {
  CoreState& core = *ctx.core;
  const db::Agent& me = ctx.agent;
  bool repeat = VORLEN_TRY(db::library_has_same_note(*core.lock_db(), me.vorlen_id, title, body));
  std::int64_t id = VORLEN_TRY(
      db::insert_library_note(*core.lock_db(), me.vorlen_id, title, body, tags, me.slug));
  if (auto mark = turn_read_mark(core, me.id)) {
    VORLEN_TRY(db::kv_set(*core.lock_db(), library_read_key(id), *mark));
  }
  if (!repeat) {
    VORLEN_TRY(db::add_stock(*core.lock_db(), me.vorlen_id, "lumber", 1));
    note_milestone(core, me.id, "note filed");
  }
  core.emit_event(rpc::library_event(me.vorlen_id));
  return tool_text("Filed as #" + std::to_string(id) + ": " + std::string(title));
}

Result<ToolOutput> tool_library_search(const ToolContext& ctx, std::string_view query) {
  CoreState& core = *ctx.core;
  auto notes =
      VORLEN_TRY(db::search_library(*core.lock_db(), ctx.agent.vorlen_id, query, kSearchResults));
  if (notes.empty()) return tool_text("Nothing in the library on that yet.");
  VORLEN_TRY(carry_all(core, ctx.agent.id, notes));
  std::string out;
  for (const db::LibraryNote& n : notes) {
    if (!out.empty()) out += '\n';
    out += "#" + std::to_string(n.id) + " " + n.title + " (by " + n.author +
           "): " + clip_chars(one_line(n.body), kSearchBodyChars);
  }
  return tool_text(std::move(out));
}

Result<ToolOutput> tool_library_read(const ToolContext& ctx, std::int64_t id) {
  CoreState& core = *ctx.core;
  auto note = VORLEN_TRY(db::library_note_by_id(*core.lock_db(), id));
  // The id alone never crosses settlements: a note of another settlement is
  // answered as missing, so its existence does not leak either.
  if (!note || note->vorlen_id != ctx.agent.vorlen_id) {
    return tool_error("no note #" + std::to_string(id));
  }
  VORLEN_TRY(carry_library_read(core, ctx.agent.id, note->id));
  return tool_text("#" + std::to_string(note->id) + " " + note->title + "\ntags: " + note->tags +
                   "\nby " + note->author + "\n\n" + note->body);
}

Result<ToolOutput> tool_bookkeeper(const ToolContext& ctx, std::string_view question) {
  CoreState& core = *ctx.core;
  const db::Agent& me = ctx.agent;
  auto notes =
      VORLEN_TRY(db::search_library(*core.lock_db(), me.vorlen_id, question, kBookkeeperNotes));
  if (notes.empty()) return tool_text("The bookkeeper finds nothing in the library on that.");
  VORLEN_TRY(carry_all(core, me.id, notes));
  std::string text;
  for (const db::LibraryNote& n : notes) {
    if (!text.empty()) text += "\n\n";
    text += "#" + std::to_string(n.id) + " " + n.title + "\n" +
            clip_chars(n.body, kBookkeeperNoteChars);
  }

  Settings settings = current_settings(core);
  std::string model;
  if (settings.anthropic.api_key && !settings.anthropic.api_key->empty()) {
    model = kBookkeeperModel;
  } else if (me.model.starts_with("ollama:")) {
    model = me.model;
  } else {
    return tool_text("From the library:\n" + clip_chars(text, kLibraryTextChars));
  }

  providers::ModelRequest request;
  request.temperature = 0.0;
  request.agent = "bookkeeper";
  request.model = model;
  request.system = kBookkeeperSystem;
  request.messages.push_back(providers::ProviderMessage{
      "user",
      {Block(
          Block::Text{"Library notes:\n\n" + text + "\n\nQuestion: " + std::string(question)})}});
  request.effort = "low";
  request.max_tokens = kBookkeeperMaxTokens;

  if (!core.http_client) return Error("the bookkeeper has no way to reach its model");
  auto started = std::chrono::steady_clock::now();
  providers::ModelReply reply =
      VORLEN_TRY(providers::route_provider_turn(*core.http_client, settings, request, ctx.cancel));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  VORLEN_TRY(record_turn_cost(core, me, model, reply.usage, elapsed));
  std::string answer;
  for (const Block& b : reply.blocks) {
    if (const auto* t = b.as<Block::Text>()) answer += t->text;
  }
  return tool_text(std::move(answer));
}

Result<ToolOutput> tool_notes_write(const ToolContext& ctx, bool append, std::string_view body) {
  CoreState& core = *ctx.core;
  const db::Agent& me = ctx.agent;
  std::string notes(body);
  if (append) {
    std::string current = VORLEN_TRY(db::agent_notes(*core.lock_db(), me.id));
    if (!current.empty()) notes = current + "\n" + notes;
  }
  VORLEN_TRY(db::set_agent_notes(*core.lock_db(), me.id, notes));
  if (auto mark = turn_read_mark(core, me.id)) {
    // Appended, the notes still hold what earlier turns read: both are named.
    if (append) {
      VORLEN_TRY(db::join_notes_mark(*core.lock_db(), me.id, *mark));
    } else {
      VORLEN_TRY(db::kv_set(*core.lock_db(), notes_read_key(me.id), *mark));
    }
  } else if (!append) {
    // Replaced notes no longer hold what an earlier marked turn wrote.
    VORLEN_TRY(db::kv_set(*core.lock_db(), notes_read_key(me.id), ""));
  }
  core.emit_event(rpc::notes_event(me.id));
  return tool_text("Notes saved.");
}

}  // namespace vorlen::tools::detail
