#include "core/db/calls.h"

#include <array>

#include "core/base/time.h"

namespace vorlen::db {

Status insert_call(Connection& c, std::int64_t agent_id, std::int64_t vorlen_id,
                   std::string_view model, std::int64_t tokens_in, std::int64_t tokens_out,
                   double cost, std::int64_t ms) {
  return insert_call_at(c, agent_id, vorlen_id, model, tokens_in, tokens_out, cost, ms,
                        local_now());
}

Status insert_call_at(Connection& c, std::int64_t agent_id, std::int64_t vorlen_id,
                      std::string_view model, std::int64_t tokens_in, std::int64_t tokens_out,
                      double cost, std::int64_t ms, const LocalTime& at) {
  VORLEN_TRY(c.execute(
      "INSERT INTO calls(agent_id,vorlen_id,model,tokens_in,tokens_out,cost,ms,day,created_at) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      {agent_id, vorlen_id, model, tokens_in, tokens_out, cost, ms, day_key(at), rfc3339(at)}));
  return ok_status();
}

Result<double> spend_since(Connection& c, std::string_view since) {
  return c.query_value<double>("SELECT COALESCE(SUM(cost),0) FROM calls WHERE created_at >= ?",
                               {since});
}

Result<AgentSpend> agent_spend_today(Connection& c, std::int64_t agent_id) {
  return agent_spend_on(c, agent_id, today());
}

Result<AgentSpend> agent_spend_on(Connection& c, std::int64_t agent_id, std::string_view day) {
  auto r = VORLEN_TRY(
      c.query_one("SELECT count(*), COALESCE(SUM(tokens_in+tokens_out),0), COALESCE(SUM(cost),0)\n"
                  "FROM calls WHERE agent_id=? AND day=?",
                  {agent_id, day}));
  AgentSpend s;
  s.calls = VORLEN_TRY(r.get<std::int64_t>(0));
  s.tokens = VORLEN_TRY(r.get<std::int64_t>(1));
  s.cost = VORLEN_TRY(r.get<double>(2));
  return s;
}

Result<std::vector<UsageLine>> usage_today(Connection& c) {
  return c.query_map<UsageLine>(
      "SELECT a.slug, c.model, count(*), SUM(c.tokens_in+c.tokens_out), SUM(c.cost)\n"
      "FROM calls c JOIN agents a ON a.id=c.agent_id WHERE c.day=? GROUP BY a.slug, c.model\n"
      "ORDER BY SUM(c.cost) DESC",
      {today()}, [](const Row& r) -> Result<UsageLine> {
        UsageLine u;
        u.agent = VORLEN_TRY(r.get<std::string>(0));
        u.model = VORLEN_TRY(r.get<std::string>(1));
        u.calls = VORLEN_TRY(r.get<std::int64_t>(2));
        u.tokens = VORLEN_TRY(r.get<std::int64_t>(3));
        u.cost = VORLEN_TRY(r.get<double>(4));
        return u;
      });
}

Result<DayCounts> day_counts(Connection& c, std::int64_t vorlen_id, std::string_view day) {
  auto r = VORLEN_TRY(c.query_opt(
      "SELECT turns, prompts, calls, tokens FROM day_counts WHERE vorlen_id=? AND day=?",
      {vorlen_id, day}));
  DayCounts d;
  if (!r) return d;
  d.turns = VORLEN_TRY(r->get<std::int64_t>(0));
  d.prompts = VORLEN_TRY(r->get<std::int64_t>(1));
  d.calls = VORLEN_TRY(r->get<std::int64_t>(2));
  d.tokens = VORLEN_TRY(r->get<std::int64_t>(3));
  return d;
}

Result<DayCounts> add_day_counts(Connection& c, std::int64_t vorlen_id, std::string_view day,
                                 const std::vector<std::pair<std::string, std::int64_t>>& amounts) {
  // The column name becomes part of the statement, so only these four fixed
  // texts ever reach it; the caller's name only selects one of them.
  static constexpr std::array<std::string_view, 4> kColumns = {"turns", "prompts", "calls",
                                                               "tokens"};
  VORLEN_TRY(
      c.execute("INSERT OR IGNORE INTO day_counts(vorlen_id, day) VALUES(?, ?)", {vorlen_id, day}));
  for (const auto& [name, amount] : amounts) {
    for (std::string_view column : kColumns) {
      if (name != column) continue;
      std::string col(column);
      VORLEN_TRY(c.execute(
          "UPDATE day_counts SET " + col + " = " + col + " + ? WHERE vorlen_id=? AND day=?",
          {amount, vorlen_id, day}));
    }
  }
  return day_counts(c, vorlen_id, day);
}

Json day_counts_json(const DayCounts& d) {
  Json j = Json::object();
  j["turns"] = d.turns;
  j["prompts"] = d.prompts;
  j["calls"] = d.calls;
  j["tokens"] = d.tokens;
  return j;
}

}  // namespace vorlen::db
