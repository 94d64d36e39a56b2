// Coin awards and the reward ledger; see rewards.h.
#include "core/work/rewards.h"

#include <chrono>
#include <cmath>

#include "core/base/time.h"
#include "core/db/stores.h"

namespace vorlen::work {

namespace {

constexpr std::string_view kAwardColumns =
    "SELECT id, vorlen_id, task_id, turn_id, coins, basis, status, created_at, final_by "
    "FROM coin_awards";

Result<CoinAward> award_from_row(const db::Row& r) {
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
}

// The pay-out steps of a final award, run inside the caller's savepoint.
Status pay_award(db::Connection& c, const CoinAward& a) {
  double saved = a.coins / kCoinsPerDollar;
  VORLEN_TRY(
      c.execute("UPDATE coin_awards SET coins=?, saved=?, basis=?, status='final', final_at=? "
                "WHERE id=? AND status='pending'",
                {a.coins, saved, a.basis, now_rfc3339(), a.id}));
  VORLEN_TRY(db::add_savings(c, a.vorlen_id, saved));
  VORLEN_TRY(
      add_reward(c, a.vorlen_id, "coins:" + std::to_string(a.id), "coin", a.coins, a.turn_id));
  return ok_status();
}

}  // namespace

OrderedJson CoinAward::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["vorlen_id"] = vorlen_id;
  j["task_id"] = task_id;
  j["turn_id"] = turn_id;
  j["coins"] = coins;
  j["basis"] = basis;
  j["status"] = status;
  j["created_at"] = created_at;
  j["final_by"] = final_by;
  return j;
}

Result<std::optional<CoinAward>> award_coins(db::Connection& c, std::int64_t turn_id) {
  auto row = VORLEN_TRY(
      c.query_one("SELECT t.task_id, k.vorlen_id, t.credited, t.status, t.ref_cost, t.actual_cost, "
                  "t.cost_estimated FROM turns t JOIN tasks k ON k.id=t.task_id WHERE t.id=?",
                  {turn_id}));
  std::int64_t task_id = VORLEN_TRY(row.get<std::int64_t>(0));
  std::int64_t vorlen_id = VORLEN_TRY(row.get<std::int64_t>(1));
  double credited = VORLEN_TRY(row.get<double>(2));
  std::string status = VORLEN_TRY(row.get<std::string>(3));
  double ref_cost = VORLEN_TRY(row.get<double>(4));
  double actual_cost = VORLEN_TRY(row.get<double>(5));
  std::int64_t estimated = VORLEN_TRY(row.get<std::int64_t>(6));

  double saved = ref_cost - actual_cost;
  if (status != "done" || !(credited > 0) || !(saved > 0)) return std::optional<CoinAward>();

  std::string basis = estimated != 0 ? "estimate" : "actual";
  SysTime now = std::chrono::system_clock::now();
  std::string created_at = rfc3339(local_time(now));
  std::string final_by = rfc3339(local_time(now + std::chrono::seconds(86400)));
  double coins = saved * kCoinsPerDollar;

  std::int64_t inserted = VORLEN_TRY(c.execute(
      "INSERT OR IGNORE INTO coin_awards(vorlen_id, task_id, turn_id, coins, basis, status, "
      "saved, created_at, final_by) VALUES(?,?,?,?,?,'pending',?,?,?)",
      {vorlen_id, task_id, turn_id, coins, basis, saved, created_at, final_by}));
  if (inserted == 0) return std::optional<CoinAward>();
  std::int64_t id = c.last_insert_rowid();
  if (basis == "actual") VORLEN_TRY(finalize_coin_award(c, id));
  return std::optional<CoinAward>(VORLEN_TRY(coin_award(c, id)));
}

Result<CoinAward> coin_award(db::Connection& c, std::int64_t award_id) {
  auto row = VORLEN_TRY(c.query_one(std::string(kAwardColumns) + " WHERE id=?", {award_id}));
  return award_from_row(row);
}

Status finalize_coin_award(db::Connection& c, std::int64_t award_id) {
  CoinAward a = VORLEN_TRY(coin_award(c, award_id));
  if (a.status == "final") return ok_status();
  auto sp = VORLEN_TRY(db::Savepoint::begin(c, "finalize_coin_award"));
  VORLEN_TRY(pay_award(c, a));
  return sp.release();
}

Result<std::int64_t> finalize_due_coin_awards(db::Connection& c) {
  // Compared as instants: a `final_by` written under another UTC offset
  // (a clock change during the day of waiting) still falls due on time.
  auto ids = VORLEN_TRY(c.query_map<std::int64_t>(
      "SELECT id FROM coin_awards WHERE status='pending' AND unixepoch(final_by) <= ? "
      "ORDER BY id",
      {now_seconds()}, [](const db::Row& r) { return r.get<std::int64_t>(0); }));
  for (std::int64_t id : ids) VORLEN_TRY(finalize_coin_award(c, id));
  return static_cast<std::int64_t>(ids.size());
}

Result<std::vector<CoinAward>> pending_coin_awards(db::Connection& c, std::int64_t vorlen_id) {
  return c.query_map<CoinAward>(
      std::string(kAwardColumns) + " WHERE vorlen_id=? AND status='pending' ORDER BY id",
      {vorlen_id}, award_from_row);
}

Status add_reward(db::Connection& c, std::int64_t vorlen_id, std::string_view source_key,
                  std::string_view resource, double amount, std::optional<std::int64_t> turn_id) {
  if (!(amount > 0)) return ok_status();
  auto sp = VORLEN_TRY(db::Savepoint::begin(c, "add_reward"));
  std::int64_t inserted = VORLEN_TRY(
      c.execute("INSERT OR IGNORE INTO rewards(source_key, vorlen_id, resource, amount, turn_id, "
                "created_at) VALUES(?,?,?,?,?,?)",
                {source_key, vorlen_id, resource, amount, turn_id, now_rfc3339()}));
  if (inserted == 0) return sp.release();

  auto carry_row = VORLEN_TRY(c.query_opt(
      "SELECT carry FROM reward_carry WHERE vorlen_id=? AND resource=?", {vorlen_id, resource}));
  double carry = carry_row ? VORLEN_TRY(carry_row->get<double>(0)) : 0.0;
  double total = carry + amount;
  // The small allowance keeps sums such as 0.1 + 0.9 from missing a unit by
  // a rounding error.
  double whole = std::floor(total + 0.000000001);
  double left = total - whole;
  if (!(left > 0)) left = 0;
  VORLEN_TRY(
      c.execute("INSERT INTO reward_carry(vorlen_id, resource, carry) VALUES(?,?,?) "
                "ON CONFLICT(vorlen_id, resource) DO UPDATE SET carry=excluded.carry",
                {vorlen_id, resource, left}));
  if (whole >= 1) {
    VORLEN_TRY(db::add_stock(c, vorlen_id, resource, static_cast<std::int64_t>(whole)));
  }
  return sp.release();
}

}  // namespace vorlen::work
