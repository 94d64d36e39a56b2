// The tool catalogue: the tools one agent's model may call, each with its
// name, the description the model reads and the JSON schema of its input.
//
// The list follows from two fields of the agent's record alone, its tool
// groups and whether it is the Mayor, so a model-API run, a coding-agent run
// (through the local tool endpoint) and the executor's check all see the same
// tools. The texts are fixed data; every schema is a `Json` value, whose keys
// are kept sorted, so the same agent always serialises to the same bytes.
// Nothing here takes a lock or fails.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/db/records.h"
#include "core/tools/executor.h"

namespace vorlen::tools {

// The eight tool groups in the order their tools are listed.
inline constexpr std::string_view kToolGroups[] = {"mail",  "library", "notes",    "shell",
                                                   "files", "web",     "petition", "found"};

// The groups of an agent hired with the hire tool or created without a list.
inline constexpr std::string_view kHiredGroups[] = {"files", "web",   "library",
                                                    "mail",  "notes", "petition"};

// The agent's tools in catalogue order. Entries of `tools` that are not a
// group name (compared byte for byte) are ignored; an agent with no group
// gets an empty list.
std::vector<ToolSpec> tool_catalogue(const db::Agent& agent);

// Whether the agent's catalogue holds a tool of exactly this name.
bool catalogue_has(const db::Agent& agent, std::string_view name);

// {"description": description, "type": "string"}
Json string_param(std::string_view description);
// {"properties": properties, "required": required, "type": "object"};
// "required" keeps the given order and is present even when empty.
Json object_schema(Json properties, std::span<const std::string_view> required);

// The catalogue ids the build tool may be asked for: every thing that is a
// building, landmark, item, land or decoration, in catalogue order.
std::vector<std::string_view> build_choices();

}  // namespace vorlen::tools
