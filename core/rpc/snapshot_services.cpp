// The snapshot's readers of other subsystems; see snapshot_services.h.
#include "core/rpc/snapshot_services.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/unicode.h"
#include "core/rpc/connector_services.h"
#include "core/rpc/dispatch.h"
#include "core/state/state.h"

namespace vorlen::rpc {

namespace {

struct Installed {
  std::mutex m;
  SnapshotServices services;
};

Installed& installed() {
  static Installed i;
  return i;
}

// The trimmed text of a secret file, none when it is missing or blank.
std::optional<std::string> read_secret(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  std::string text(trim(out.str()));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

void set_snapshot_services(SnapshotServices services) {
  std::lock_guard lock(installed().m);
  installed().services = std::move(services);
}

Result<SnapshotServices> snapshot_services() {
  SnapshotServices s;
  {
    std::lock_guard lock(installed().m);
    s = installed().services;
  }
  if (!s.budget_today || !s.agent_state_of || !s.agent_own_key || !s.agent_settings) {
    return not_available();
  }
  return s;
}

ConnectorEntry connector_entry(CoreState& state, const db::SavedConnector& saved) {
  if (auto entry = connector_services().entry) return entry(state, saved);
  ConnectorEntry e;
  e.name = saved.name;
  e.base_url = saved.base_url;
  // Vault names are lower-case letters, digits, '-' and '.'; any other name
  // cannot have a token file, and must not reach the file system as a path.
  bool valid = !saved.name.empty() && saved.name.size() <= 80 && saved.name[0] != '.' &&
               saved.name.find("..") == std::string::npos;
  for (char ch : saved.name) {
    valid = valid && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.');
  }
  e.token = valid && read_secret(state.paths.root / "connectors" / (saved.name + ".token"))
                         .has_value();
  return e;
}

}  // namespace vorlen::rpc
