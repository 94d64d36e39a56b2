// What the village offers the plan and build tools.
//
// The Builder's board and building belong to the village; until its
// component registers them here, the two tools answer that they are not
// available yet. Registration happens once at start-up, before any agent
// works; reading the registration is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

struct VillageOps {
  // Pins a plan on the settlement's board: the plan's id, or the board's
  // refusal text. `detail` holds `role` and `prompt`.
  std::function<Result<std::variant<std::int64_t, std::string>>(
      CoreState& core, std::int64_t vorlen_id, std::string_view kind, std::string_view what,
      const Json& detail, std::string_view note, std::string_view by)>
      plan_add;
  // Builds a catalogue thing from the settlement's stores (a landmark takes
  // what the stores can give): a refusal text, or none.
  std::function<Result<std::optional<std::string>>(CoreState& core, std::int64_t vorlen_id,
                                                   std::string_view thing)>
      build_thing;
};

void set_village_ops(VillageOps ops);
VillageOps village_ops();

}  // namespace vorlen::tools
