// Hiring: an agent holding the `found` tools builds a specialist agent at
// once, and the text-to-slug rule that names agents and file-name pieces.
//
// A hire is refused (changing nothing) for an empty name or role, a slug a
// live agent of the settlement already has, a full settlement (12 live
// agents, the Mayor counted) and a fifth hire in one settlement on one local
// day. The checks and the creation are separate steps; the store's own
// uniqueness rule still refuses a second agent with one slug when two hires
// race.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/text.h"
#include "core/db/records.h"
#include "core/tools/executor.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

inline constexpr std::int64_t kMaxLiveAgents = 12;
inline constexpr std::int64_t kMaxHiresPerDay = 4;

// The slug rule of core/base/text.h, under the name the tools know it by.
using vorlen::slugify;

// The key of a settlement's hire counter for a local day ("%Y-%m-%d").
std::string hires_key(std::int64_t vorlen_id, std::string_view day);
// A counter's text: an unsigned decimal with an optional leading "+"; any
// other text (missing, empty, negative, too large) counts 0.
std::uint64_t parse_hire_count(std::string_view text);

// The body of the `hire_agent` tool. `name`, `role`, `prompt` and `model`
// are the call's text arguments as read (empty when missing).
Result<ToolOutput> tool_hire_agent(CoreState& core, const db::Agent& hirer, std::string_view name,
                                   std::string_view role, std::string_view prompt,
                                   std::string_view model);

}  // namespace vorlen::tools
