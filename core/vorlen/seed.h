// Starter agents and the default settlement.
//
// A database without any settlement gets one when the settlement opens:
// `seed_first_vorlen` picks the models of the new agents (`starter_pair`),
// makes sure the settings' default model can be used, and has "Ostrivanne"
// founded with its Mayor and, when `VORLEN_STARTERS` is exactly "1", the
// three starter agents. The built-in texts and records live here as
// constants of the program; `STOCK_TEXT_PAIRS` lists outdated built-in texts
// that every start replaces by their current form.
//
// The only wait is the probe of a local model server (at most 0.8 s), made
// when nothing else names a usable model; the database lock is never held
// across it.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/providers/probe.h"
#include "core/providers/providers.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::seed {

// ---- Built-in texts and records ----

inline constexpr std::string_view kDefaultVorlenName = "Ostrivanne";
inline constexpr std::string_view kMayorSlug = "mayor";

extern const std::string_view MAYOR_ROLE;
extern const std::string_view MAYOR_PROMPT;
extern const std::string_view WRITER_PROMPT;
extern const std::string_view WEB_READER_PROMPT;
extern const std::string_view NEWS_MAKER_PROMPT;

// The Mayor's tools, in this order.
extern const std::array<std::string_view, 8> MAYOR_TOOLS;

struct StarterAgent {
  std::string_view slug;
  std::string_view role;
  std::string_view prompt;
  std::vector<std::string_view> tools;  // in this order
};
// Inserted after the Mayor, in this order, when starters are wanted.
extern const std::array<StarterAgent, 3> STARTER_AGENTS;

struct StockTextPair {
  std::string_view old_text;  // matched as a whole, byte for byte
  std::string_view new_text;
};
extern const std::array<StockTextPair, 6> STOCK_TEXT_PAIRS;

// The Mayor's and the starters' tools as the store takes them.
std::vector<std::string> mayor_tools();
std::vector<std::string> tool_list(const std::vector<std::string_view>& tools);

// ---- Starter models ----

// The models of a new settlement: the first for the Mayor, the second for
// the starter agents and, when needed, for the settings' default model.
struct StarterPair {
  std::string first;
  std::string second;
  bool operator==(const StarterPair&) const = default;
};

// What the choice of starter models asks of the world besides the settings.
// The coding-agent programs are looked for through `cli` (no program is found
// while it is empty); the local server's probe waits at most `probe_limit`.
struct StarterSources {
  providers::CliPresence cli;
  std::chrono::milliseconds probe_limit = providers::kLocalProbeLimit;
};

// First match wins: `VORLEN_STARTER_MODEL` (trimmed, when valid Unicode and
// not blank) twice; an Anthropic key; the Claude Code program installed; Codex
// installed and signed in; Gemini CLI installed and signed in; a local model
// server answering; else "rehearsal" twice. Never fails.
StarterPair starter_pair(CoreState& state, const StarterSources& sources = {});

// Whether `VORLEN_STARTERS` asks for the starter agents: set, valid Unicode
// and exactly "1".
bool starters_wanted();

// Founds the first settlement. Call only when the database holds none. A
// failure to save the settings or to found is returned.
Status seed_first_vorlen(CoreState& state, const StarterSources& sources = {});

// Replaces every outdated built-in text in agents' roles and prompts, pair by
// pair in table order, taking the database lock once per pair.
Status replace_stock_texts(CoreState& state);

}  // namespace vorlen::seed
