// Services the snapshot needs from subsystems without a home yet; see
// snapshot_services.h.
#include "core/rpc/snapshot_services.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/calls.h"
#include "core/db/kv.h"
#include "core/db/stores.h"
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

// Adds a reward once per source key; the whole part goes to the stock, the
// fraction below one waits in the carry.
Status add_reward(db::Connection& c, std::int64_t vorlen_id, const std::string& source_key,
                  const std::string& resource, double amount, std::optional<std::int64_t> turn_id) {
  if (!(amount > 0)) return ok_status();
  std::int64_t inserted = VORLEN_TRY(c.execute(
      "INSERT OR IGNORE INTO rewards(source_key, vorlen_id, resource, amount, turn_id, created_at) "
      "VALUES(?,?,?,?,?,?)",
      {source_key, vorlen_id, resource, amount, turn_id, now_rfc3339()}));
  if (inserted == 0) return ok_status();
  auto carry_row = VORLEN_TRY(c.query_opt(
      "SELECT carry FROM reward_carry WHERE vorlen_id=? AND resource=?", {vorlen_id, resource}));
  double carry = carry_row ? VORLEN_TRY(carry_row->get<double>(0)) : 0.0;
  double total = carry + amount;
  double whole = std::floor(total + 0.000000001);
  double rest = total - whole;
  if (!(rest > 0)) rest = 0;
  VORLEN_TRY(c.execute(
      "INSERT INTO reward_carry(vorlen_id, resource, carry) VALUES(?,?,?) "
      "ON CONFLICT(vorlen_id, resource) DO UPDATE SET carry=excluded.carry",
      {vorlen_id, resource, rest}));
  if (whole >= 1) {
    VORLEN_TRY(db::add_stock(c, vorlen_id, resource, static_cast<std::int64_t>(whole)));
  }
  return ok_status();
}

Status finalize_coin_award(db::Connection& c, std::int64_t id) {
  auto row = VORLEN_TRY(c.query_one(
      "SELECT vorlen_id, turn_id, coins, basis, status FROM coin_awards WHERE id=?", {id}));
  std::int64_t vorlen_id = VORLEN_TRY(row.get<std::int64_t>(0));
  std::int64_t turn_id = VORLEN_TRY(row.get<std::int64_t>(1));
  double coins = VORLEN_TRY(row.get<double>(2));
  std::string basis = VORLEN_TRY(row.get<std::string>(3));
  std::string status = VORLEN_TRY(row.get<std::string>(4));
  if (status == "final") return ok_status();
  double saved = coins / 100;
  VORLEN_TRY(c.execute(
      "UPDATE coin_awards SET coins=?, saved=?, basis=?, status='final', final_at=? "
      "WHERE id=? AND status='pending'",
      {coins, saved, basis, now_rfc3339(), id}));
  VORLEN_TRY(db::add_savings(c, vorlen_id, saved));
  VORLEN_TRY(add_reward(c, vorlen_id, "coins:" + std::to_string(id), "coin", coins, turn_id));
  return ok_status();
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

Result<std::vector<CoinAward>> pending_coin_awards(db::Connection& c, std::int64_t vorlen_id) {
  return c.query_map<CoinAward>(
      "SELECT id, vorlen_id, task_id, turn_id, coins, basis, status, created_at, final_by "
      "FROM coin_awards WHERE vorlen_id=? AND status='pending' ORDER BY id",
      {vorlen_id}, [](const db::Row& r) -> Result<CoinAward> {
        CoinAward a;
        a.id = VORLEN_TRY(r.get<std::int64_t>(0));
        a.vorlen_id = VORLEN_TRY(r.get<std::int64_t>(1));
        a.task_id = VORLEN_TRY(r.get<std::int64_t>(2));
        a.turn_id = VORLEN_TRY(r.get<std::int64_t>(3));
        a.coins = VORLEN_TRY(r.get<double>(4));
        a.basis = VORLEN_TRY(r.get<std::string>(5));
        a.status = VORLEN_TRY(r.get<std::string>(6));
        a.created_at = VORLEN_TRY(r.get<std::string>(7));
        a.final_by = VORLEN_TRY(r.get<std::string>(8));
        return a;
      });
}

Result<std::vector<PausedWork>> list_paused_work(db::Connection& c) {
  return c.query_map<PausedWork>(
      "SELECT id, agent_id, task_id, origin, text, chain, resumes, boot, created_at "
      "FROM paused_work ORDER BY id",
      {}, [](const db::Row& r) -> Result<PausedWork> {
        PausedWork p;
        p.id = VORLEN_TRY(r.get<std::int64_t>(0));
        p.agent_id = VORLEN_TRY(r.get<std::int64_t>(1));
        p.task_id = VORLEN_TRY(r.get<std::optional<std::int64_t>>(2));
        p.origin = VORLEN_TRY(r.get<std::string>(3));
        p.text = VORLEN_TRY(r.get<std::string>(4));
        // The chain is a JSON array of agent ids; anything else reads as none.
        auto chain = try_parse_json(VORLEN_TRY(r.get<std::string>(5)));
        if (chain && chain->is_array()) {
          for (const Json& id : *chain) {
            if (id.is_number_integer()) p.chain.push_back(id.get<std::int64_t>());
          }
        }
        p.resumes = VORLEN_TRY(r.get<bool>(6));
        p.boot = VORLEN_TRY(r.get<std::string>(7));
        p.created_at = VORLEN_TRY(r.get<std::string>(8));
        return p;
      });
}

Status finalize_due_coin_awards(db::Connection& c) {
  auto due = VORLEN_TRY(c.query_all(
      "SELECT id FROM coin_awards WHERE status='pending' AND final_by <= ?", {now_rfc3339()}));
  for (const db::Row& r : due) {
    VORLEN_TRY(finalize_coin_award(c, VORLEN_TRY(r.get<std::int64_t>(0))));
  }
  return ok_status();
}

}  // namespace vorlen::rpc
