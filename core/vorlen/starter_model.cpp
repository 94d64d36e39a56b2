// The starter-model switch; see starter_model.h.
#include "core/vorlen/starter_model.h"

#include <cstdlib>
#include <vector>

#include "core/base/unicode.h"
#include "core/db/records.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/settings/settings.h"
#include "core/state/event.h"
#include "core/state/state.h"

namespace vorlen {

namespace {

constexpr std::string_view kRehearsal = "rehearsal";

// A starter model fixed by the environment turns the switch off.
bool starter_model_fixed() {
  const char* v = std::getenv("VORLEN_STARTER_MODEL");
  return v && is_valid_utf8(v) && !trim(v).empty();
}

bool asked(const std::function<bool(std::string_view)>& f, std::string_view program) {
  return f && f(program);
}

}  // namespace

std::optional<StarterChoice> choose_starter_models(CoreState& state, const Settings& settings,
                                                   const StarterChecks& checks) {
  // Asked every time the choice is made, even when a key decides below.
  bool claude = checks.claude_signed_in && checks.claude_signed_in();
  if (settings.anthropic.api_key) return StarterChoice{"claude-sonnet-5-5", "claude-haiku-5-5"};
  if (claude) return StarterChoice{"claude-code:sonnet", "claude-code:haiku"};
  if (asked(checks.cli.installed, "codex") && asked(checks.cli.signed_in, "codex")) {
    return StarterChoice{"chatgpt:default", "chatgpt:default"};
  }
  if (asked(checks.cli.installed, "gemini") && asked(checks.cli.signed_in, "gemini")) {
    return StarterChoice{"gemini:default", "gemini:default"};
  }
  // Someone set up an OpenAI-compatible server on purpose: leave the choice
  // of its model to them.
  if (settings.openai.api_key && !settings.openai.base_url.empty()) return std::nullopt;
  if (state.http_client && providers::probe_local_models(
                               *state.http_client, settings.ollama.base_url, checks.probe_limit)) {
    return StarterChoice{"ollama:qwen3.6:35b-a3b", "ollama:qwen3.6:35b-a3b"};
  }
  return std::nullopt;
}

Result<std::int64_t> replace_rehearsal_models(CoreState& state, const StarterChecks& checks) {
  if (starter_model_fixed()) return std::int64_t{0};

  std::vector<db::Agent> on_rehearsal;
  {
    auto db = state.lock_db();
    std::vector<db::Agent> all = VORLEN_TRY(db::list_agents(*db, true));
    for (db::Agent& a : all) {
      if (a.model == kRehearsal) on_rehearsal.push_back(std::move(a));
    }
  }
  Settings settings = current_settings(state);
  if (on_rehearsal.empty() && settings.default_model != kRehearsal) return std::int64_t{0};

  std::optional<StarterChoice> choice = choose_starter_models(state, settings, checks);
  if (!choice) return std::int64_t{0};

  for (db::Agent& a : on_rehearsal) {
    a.model = a.is_mayor ? choice->larger : choice->smaller;
    auto db = state.lock_db();
    VORLEN_TRY(db::update_agent(*db, a));
  }
  if (settings.default_model == kRehearsal) {
    settings.default_model = choice->smaller;
    VORLEN_TRY(store_settings(state, std::move(settings)));
  }
  state.emit_event(Event{OrderedJson{{"type", "agents"}}});
  state.emit_event(Event{OrderedJson{{"type", "settings"}}});
  return static_cast<std::int64_t>(on_rehearsal.size());
}

}  // namespace vorlen
