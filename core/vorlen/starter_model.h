// The starter-model switch: once a real model can be used, every agent still
// on the scripted "rehearsal" stand-in moves to it (the Mayor to the
// provider's larger model, everyone else to its smaller one), and so does the
// settings' default model, so that agents hired later start on it too.
//
// It runs after every start (on a task of its own), after a coding-agent
// program has been signed in, and after a new API key was stored; it asks
// nothing of the human and is harmless to repeat: once nothing is on
// "rehearsal" it stops before any check. `VORLEN_STARTER_MODEL` (set and not
// blank) turns it off altogether.
//
// Blocking: it may start a coding-agent program to ask whether it is signed
// in, and probes a local model server for at most 0.8 s; run it on a thread
// of its own or the blocking pool. The database lock is held only around each
// single store operation, never across a check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/providers/probe.h"
#include "core/providers/providers.h"

namespace vorlen {

struct CoreState;
struct Settings;

// A provider's pair of models: the larger for the Mayor, the smaller for the
// other agents and the default model.
struct StarterChoice {
  std::string larger;
  std::string smaller;
  bool operator==(const StarterChoice&) const = default;
};

// What the switch asks of the coding-agent programs and the local server.
// The programs' own component fills these in; until then no program is
// found and Claude Code is not signed in.
struct StarterChecks {
  // A fresh check (not a cached one) of whether Claude Code is signed in;
  // it may start the program. Unset or failing: not signed in.
  std::function<bool()> claude_signed_in;
  // Installed and signed in, for "codex" and "gemini".
  providers::CliPresence cli;
  // How long the local server's probe may take.
  std::chrono::milliseconds probe_limit = providers::kLocalProbeLimit;
};

// The pair to switch to under these settings, first match wins: an Anthropic
// key; Claude Code signed in; Codex installed and signed in; Gemini CLI
// installed and signed in; none while an OpenAI key and address are set;
// a local model server answering. None when nothing is usable.
std::optional<StarterChoice> choose_starter_models(CoreState& state, const Settings& settings,
                                                   const StarterChecks& checks);

// Moves every agent on exactly "rehearsal" (of every settlement, removed
// agents included) and a default model of "rehearsal" to the chosen pair,
// then announces "agents" and "settings". Gives the number of agents moved;
// a store or settings-file failure is the error (agents written before it
// keep their new model).
Result<std::int64_t> replace_rehearsal_models(CoreState& state, const StarterChecks& checks = {});

}  // namespace vorlen
