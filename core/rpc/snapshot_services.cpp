// Services the snapshot needs from subsystems without a home yet; see
// snapshot_services.h.
#include "core/rpc/snapshot_services.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/calls.h"
#include "core/db/kv.h"
#include "core/state.h"

namespace vorlen::rpc {

namespace {

// A decimal number as the allowance entry holds it ("12.5000"); none when
// the text is not one.
std::optional<double> read_amount(const std::string& text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  std::istringstream in{std::string(t)};
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  if (in.fail() || !in.eof() || !std::isfinite(v)) return std::nullopt;
  return v;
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

std::filesystem::path secret_path(CoreState& state, std::string_view name) {
  return state.paths.root / "connectors" / (std::string(name) + ".token");
}

}  // namespace

std::pair<double, double> budget_today(CoreState& state, const Settings& settings) {
  LocalTime start = budget_day_start(local_now(), settings.budget_reset_hour);
  double spent = 0;
  double allowance = settings.daily_budget;
  auto db = state.lock_db();
  auto since = db::spend_since(*db, rfc3339(start));
  if (since) spent = *since;
  auto entry = db::kv_get(*db, "budget:" + day_key(start));
  if (entry && *entry) {
    if (auto amount = read_amount(**entry)) allowance = *amount;
  }
  return {spent, allowance};
}

std::pair<AgentState, std::string> agent_state_of(CoreState& state, std::int64_t agent_id) {
  auto slots = state.agent_slots.lock();
  auto it = slots->find(agent_id);
  if (it == slots->end()) return {AgentState::at_rest, std::string()};
  return {it->second.state, it->second.activity};
}

std::optional<std::string> agent_own_key(CoreState& state, std::int64_t agent_id,
                                         std::string_view provider) {
  if (provider != "anthropic" && provider != "openai") return std::nullopt;
  return read_secret(secret_path(
      state, "agent." + std::to_string(agent_id) + "." + std::string(provider)));
}

Settings agent_settings(CoreState& state, const Settings& settings, std::int64_t agent_id) {
  Settings s = settings;
  if (auto key = agent_own_key(state, agent_id, "anthropic")) s.anthropic.api_key = *key;
  if (auto key = agent_own_key(state, agent_id, "openai")) s.openai.api_key = *key;
  return s;
}

ConnectorEntry connector_entry(CoreState& state, const db::SavedConnector& saved) {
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
  e.token = valid && read_secret(secret_path(state, saved.name)).has_value();
  return e;
}

}  // namespace vorlen::rpc
