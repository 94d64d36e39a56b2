// The eight write actions agents may ask for, each a row of one table whose
// builder turns the agent's argument object into one `WriteRequest`
// (method, path under the connector's address, JSON body) or a one-line
// error text.
//
// Building sends nothing and touches no stored state; the builders and the
// argument readers are pure functions over constant data. Only the first
// failing check is reported: first the presence of every listed argument in
// table order, then the builder's own order of reading. JSON objects built
// here keep their keys in ascending byte order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/providers/writes_json.h"

namespace vorlen::connectors {

struct ActionParam {
  std::string name;
  std::string description;
};

// A WriteRequest, or the one-line text of what is wrong.
using Built = Result<WriteRequest>;

struct ConnectorAction {
  std::string connector;
  std::string action;
  std::string description;
  std::vector<ActionParam> params;  // every one is required
  Built (*build)(const Json& args);
};

// The eight rows in table order.
const std::vector<ConnectorAction>& connector_action_table();
const ConnectorAction* find_connector_action(std::string_view connector, std::string_view action);
std::vector<const ConnectorAction*> connector_actions(std::string_view connector);

// The presence check of every listed argument, then the row's builder.
Built build_write_request(const ConnectorAction& row, const Json& args);

// The rows as the settings panel lists them: {"connector","name","title"}.
Json write_action_rows(const std::vector<ConnectorAction>& table);

// ---- The pieces, open for tests ----

Result<std::string> text_param(const Json& args, std::string_view name, std::size_t max);
Result<std::string> line_param(const Json& args, std::string_view name, std::size_t max);
Result<std::string> segment_param(const Json& args, std::string_view name);
Result<std::string> repo_param(const Json& args);
Result<std::string> time_param(const Json& args, std::string_view name);
// Whether `text` is an RFC 3339 date-time with seconds and a numeric offset or "Z".
bool is_rfc3339(std::string_view text);

Json paragraph_blocks(std::string_view body);
Json rich_text_runs(std::string_view paragraph);
// The raw RFC 2822 message of a draft, in URL-safe base64 without padding.
std::string gmail_raw_message(std::string_view to, std::string_view subject, std::string_view body);

}  // namespace vorlen::connectors
