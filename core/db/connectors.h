// The connectors the human has set up (name and the address each talks to)
// and the log of writes agents made through them.
//
// Sign-in tokens never come here; they live in the vault's secret files.
// The log has no link to a `connectors` row: its entries outlive a removed
// connector and show again when one of the same name is saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

struct SavedConnector {
  std::string name;
  std::string base_url;

  OrderedJson to_json() const;
};

// {"action","agent" (text or null),"at","status","summary"}, sorted keys.
using ConnectorLogEntry = Json;

// Adds the connector, or gives a known one the new address; the first
// save's `created_at` stays.
Status save_connector(Connection& c, std::string_view name, std::string_view base_url);
// Every connector by name, in byte order.
Result<std::vector<SavedConnector>> list_connectors(Connection& c);
// The stored address, or none.
Result<std::optional<std::string>> connector_base_url(Connection& c, std::string_view name);
// Removes the connector; its log stays. Removing an unknown name succeeds.
Status delete_connector(Connection& c, std::string_view name);

// Appends one write to the log, stamped now.
Status log_connector_call(Connection& c, std::string_view connector, std::string_view action,
                          const std::optional<std::string>& agent, std::int64_t status,
                          std::string_view summary);
// The connector's newest entries first, at most `limit`.
Result<std::vector<ConnectorLogEntry>> connector_log(Connection& c, std::string_view connector,
                                                     std::int64_t limit);

}  // namespace vorlen::db
