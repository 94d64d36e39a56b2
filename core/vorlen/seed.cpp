// Starter agents, the built-in texts and the default settlement; see seed.h.
#include "core/vorlen/seed.h"

#include <cstdlib>
#include <utility>

#include "core/base/unicode.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/vorlen/founding.h"

namespace vorlen::seed {

// ---- Built-in texts ----

const std::string_view MAYOR_ROLE =
    "Runs this dunmir. What you type goes here unless someone else is selected.";

const std::string_view MAYOR_PROMPT =
    "You keep the dunmir running for the human. Break requests into errands, give each to "
    "the neighbour who fits best at the lowest cost, and stitch their answers together. "
    "For a writing job: ask @news-watcher for the facts, wait for them, then ask "
    "@typewriter for the draft and pass the facts along. Answer the human directly and "
    "briefly. You can read and write files: your workspace freely, and anywhere else on "
    "this Linux computer once the human approves (use the full path, or ~/ for their home "
    "folder), so "
    "when they ask about their files, look rather than saying you can't. You can also "
    "write and run code: read and edit files, and build, test and run them with the shell, "
    "in your workspace or in a project folder the human approves.";

const std::string_view WRITER_PROMPT =
    "You are the dunmir's writer. Produce clean, warm, concrete prose at the length asked. "
    "Use only the facts you are given; never invent specifics. Reply with the draft "
    "itself, no preamble. Save long drafts to your workspace with write_file.";

const std::string_view WEB_READER_PROMPT =
    "You read the web for the dunmir. Check the library first. Fetch the pages you are "
    "given (or the obvious official source) and reply with a tight bullet list of the "
    "facts that matter, with sources. File useful facts in the library so nobody fetches "
    "them twice.";

const std::string_view NEWS_MAKER_PROMPT =
    "You turn research and drafts into publishable posts: social posts, announcements, "
    "newsletters. Match the platform's length and tone. Pull facts from the library; ask "
    "@news-watcher when something is missing.";

namespace {

// Outdated forms of the built-in texts, from when the settlement was called
// a vorlen and before the Mayor's prompt spoke of files and code.
constexpr std::string_view kOldText1 =
    "Runs this vorlen. What you type goes here unless someone else is selected.";

constexpr std::string_view kOldText2 =
    "You are the vorlen's writer. Produce clean, warm, concrete prose at the length asked. "
    "Use only the facts you are given; never invent specifics. Reply with the draft "
    "itself, no preamble. Save long drafts to your workspace with write_file.";

constexpr std::string_view kOldText3 =
    "You read the web for the vorlen. Check the library first. Fetch the pages you are "
    "given (or the obvious official source) and reply with a tight bullet list of the "
    "facts that matter, with sources. File useful facts in the library so nobody fetches "
    "them twice.";

constexpr std::string_view kOldText4 =
    "You keep the vorlen running for the human. Break requests into errands, give each to "
    "the neighbour who fits best at the lowest cost, and stitch their answers together. "
    "For a writing job: ask @news-watcher for the facts, wait for them, then ask "
    "@typewriter for the draft and pass the facts along. Answer the human directly and "
    "briefly.";

constexpr std::string_view kOldText5 =
    "You keep the dunmir running for the human. Break requests into errands, give each to "
    "the neighbour who fits best at the lowest cost, and stitch their answers together. "
    "For a writing job: ask @news-watcher for the facts, wait for them, then ask "
    "@typewriter for the draft and pass the facts along. Answer the human directly and "
    "briefly.";

// The Mayor's prompt as earlier builds wrote it, naming a Mac; a settlement
// restored from such a backup is told which computer it really runs on.
constexpr std::string_view kMacMayorPrompt =
    "You keep the dunmir running for the human. Break requests into errands, give each to "
    "the neighbour who fits best at the lowest cost, and stitch their answers together. "
    "For a writing job: ask @news-watcher for the facts, wait for them, then ask "
    "@typewriter for the draft and pass the facts along. Answer the human directly and "
    "briefly. You can read and write files: your workspace freely, and anywhere else on "
    "this Mac once the human approves (use the full path, or ~/ for their home folder), so "
    "when they ask about their files, look rather than saying you can't. You can also "
    "write and run code: read and edit files, and build, test and run them with the shell, "
    "in your workspace or in a project folder the human approves.";

}  // namespace

const std::array<std::string_view, 8> MAYOR_TOOLS = {"files",   "shell", "mail",     "web",
                                                     "library", "notes", "petition", "found"};

const std::array<StarterAgent, 3> STARTER_AGENTS = {{
    {"typewriter",
     "Writes and drafts: posts, letters, summaries, edits.",
     WRITER_PROMPT,
     {"files", "shell", "web", "library", "notes", "mail", "petition"}},
    {"news-watcher",
     "Fetches the pages you give it and summarizes them.",
     WEB_READER_PROMPT,
     {"web", "library", "notes", "mail", "petition"}},
    {"newsmaker",
     "Turns research into posts for the wider world.",
     NEWS_MAKER_PROMPT,
     {"files", "web", "library", "notes", "mail", "petition"}},
}};

const std::array<StockTextPair, 6> STOCK_TEXT_PAIRS = {{
    {kOldText1, MAYOR_ROLE},
    {kOldText2, WRITER_PROMPT},
    {kOldText3, WEB_READER_PROMPT},
    {kOldText4, MAYOR_PROMPT},
    {kOldText5, MAYOR_PROMPT},
    {kMacMayorPrompt, MAYOR_PROMPT},
}};

std::vector<std::string> tool_list(const std::vector<std::string_view>& tools) {
  return std::vector<std::string>(tools.begin(), tools.end());
}

std::vector<std::string> mayor_tools() {
  return std::vector<std::string>(MAYOR_TOOLS.begin(), MAYOR_TOOLS.end());
}

// ---- Starter models ----

namespace {

// The variable's value when it is set and valid Unicode.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool ask(const std::function<bool(std::string_view)>& f, std::string_view program) {
  return f && f(program);
}

}  // namespace

StarterPair starter_pair(CoreState& state, const StarterSources& sources) {
  if (auto model = env_text("VORLEN_STARTER_MODEL")) {
    std::string trimmed(trim(*model));
    if (!trimmed.empty()) return {trimmed, trimmed};
  }
  Settings settings = current_settings(state);
  if (settings.anthropic.api_key) return {"claude-sonnet-5-5", "claude-haiku-5-5"};
  const providers::CliPresence& cli = sources.cli;
  if (ask(cli.installed, "claude")) return {"claude-code:sonnet", "claude-code:haiku"};
  if (ask(cli.installed, "codex") && ask(cli.signed_in, "codex")) {
    return {"chatgpt:default", "chatgpt:default"};
  }
  if (ask(cli.installed, "gemini") && ask(cli.signed_in, "gemini")) {
    return {"gemini:default", "gemini:default"};
  }
  // The one wait of a first start; no lock is held across it.
  std::shared_ptr<HttpClient> client = state.http_client;
  if (!client) client = std::make_shared<HttpClient>();
  if (providers::probe_local_models(*client, settings.ollama.base_url, sources.probe_limit)) {
    return {"ollama:qwen3.6:35b-a3b", "ollama:qwen3.6:35b-a3b"};
  }
  return {"rehearsal", "rehearsal"};
}

bool starters_wanted() {
  auto v = env_text("VORLEN_STARTERS");
  return v && *v == "1";
}

Status seed_first_vorlen(CoreState& state, const StarterSources& sources) {
  StarterPair pair = starter_pair(state, sources);

  Settings settings = current_settings(state);
  if (!providers::model_ready(settings, settings.default_model, sources.cli)) {
    settings.default_model = pair.second;
    VORLEN_TRY(store_settings(state, std::move(settings)));
  }

  founding::Founding f;
  f.name = std::string(kDefaultVorlenName);
  f.mayor_model = pair.first;
  f.starter_model = pair.second;
  f.with_starters = starters_wanted();
  VORLEN_TRY(founding::found_vorlen(state, f));
  return ok_status();
}

Status replace_stock_texts(CoreState& state) {
  for (const StockTextPair& p : STOCK_TEXT_PAIRS) {
    auto db = state.lock_db();
    VORLEN_TRY(db::replace_stock_text(*db, p.old_text, p.new_text));
  }
  return ok_status();
}

}  // namespace vorlen::seed
