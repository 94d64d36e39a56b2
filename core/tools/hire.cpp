// Hiring an agent and naming by slug (hire.h).
//
// Every step takes the database lock for itself and lets it go before the
// next; the worker is started and the agents event sent with no lock held.
#include "core/tools/hire.h"

#include <algorithm>
#include <charconv>

#include "core/agents/lifecycle.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/construction/placements.h"
#include "core/db/kv.h"
#include "core/db/vorlens.h"
#include "core/providers/providers.h"
#include "core/rpc/events.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/tools/catalog.h"
#include "core/tools/marks.h"

namespace vorlen::tools {

std::string hires_key(std::int64_t vorlen_id, std::string_view day) {
  return "hires:" + std::to_string(vorlen_id) + ":" + std::string(day);
}

std::uint64_t parse_hire_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

Result<ToolOutput> tool_hire_agent(CoreState& core, const db::Agent& hirer, std::string_view name,
                                   std::string_view role_text, std::string_view prompt,
                                   std::string_view model_text) {
  std::string slug = slugify(name);
  std::string role(trim(role_text));
  if (slug.empty() || role.empty()) {
    return tool_error("give the new agent a name and a one-line role");
  }
  auto everyone = VORLEN_TRY(db::list_agents(*core.lock_db(), false));
  std::int64_t live = 0;
  for (const db::Agent& a : everyone) {
    if (a.vorlen_id != hirer.vorlen_id) continue;
    if (a.slug == slug) return tool_error("@" + slug + " already lives here; ask them instead");
    ++live;
  }
  if (live >= kMaxLiveAgents) {
    return tool_error(
        "the dunmir is full (12 cottages); use an existing neighbour, or petition the human to "
        "remove one");
  }
  std::string key = hires_key(hirer.vorlen_id, today());
  auto counter = VORLEN_TRY(db::kv_get(*core.lock_db(), key));
  std::uint64_t hired = counter ? parse_hire_count(*counter) : 0;
  if (hired >= static_cast<std::uint64_t>(kMaxHiresPerDay)) {
    return tool_error("you've built 4 cottages today; use an existing neighbour");
  }

  Settings settings = current_settings(core);
  std::string model(trim(model_text));
  if (model.empty() || !providers::model_ready(settings, model)) model = settings.default_model;

  std::int64_t id = VORLEN_TRY(
      agents::create_agent(core, hirer.vorlen_id, slug, role, trim(prompt), model, std::nullopt));
  // The human gives the new cottage its spot on the map.
  VORLEN_TRY(construction::unplace_agent(core, id));
  if (auto mark = turn_read_mark(core, hirer.id)) {
    VORLEN_TRY(db::kv_set(*core.lock_db(), notes_read_key(id), *mark));
  }
  VORLEN_TRY(db::kv_set(*core.lock_db(), key, std::to_string(hired + 1)));
  db::Agent hired_agent = VORLEN_TRY(db::agent_by_id(*core.lock_db(), id));
  return tool_text("Built @" + hired_agent.slug + " (" + role + ") on " + model +
                   ". It's ready: ask(@" + hired_agent.slug +
                   ", ...) now. Tell the human you hired it.");
}

}  // namespace vorlen::tools
