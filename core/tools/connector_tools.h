// The connector tools: `connector_read` (one read of a connector the human
// set up) and `connector_write` (builds the exact request of one write
// action and files it as a petition; nothing is sent until it is approved).
//
// Two writes are approved at once without asking, through the ordinary
// petition answer: a write to a service the agent's project was granted in
// this run, and an action whose name contains "draft". The approver is the
// petitions' own (`set_write_approver`, installed at start); the tool does
// not wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/connectors/actions.h"
#include "core/tools/executor.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

Result<ToolOutput> tool_connector_read(const ToolContext& ctx, std::string_view connector,
                                       std::string_view path, const Json& body);
Result<ToolOutput> tool_connector_write(const ToolContext& ctx, std::string_view connector,
                                        std::string_view action, const Json& params);

// The ask of a write, as the human reads it and the approval checks it:
// "<WHO> <what the action does> on <connector>: <action>", the method and
// the address on the next line, then the body as indented JSON cut to 3,000
// characters.
std::string connector_write_ask(std::string_view who, const connectors::ConnectorAction& row,
                                const WriteRequest& request, std::string_view url);

// Approves a petition on a task of its own (the petitions install it).
using WriteApprover =
    std::function<void(std::shared_ptr<CoreState> state, std::int64_t petition_id)>;
void set_write_approver(WriteApprover approver);

}  // namespace vorlen::tools
