#include "core/db/petitions.h"

#include "core/base/time.h"

namespace vorlen::db {

namespace {

constexpr std::string_view kSelect =
    "SELECT p.*, a.slug FROM petitions p LEFT JOIN agents a ON a.id=p.agent_id ";

Result<Petition> petition_from_row(const Row& r) {
  Petition p;
  p.id = VORLEN_TRY(r.get<std::int64_t>("id"));
  p.vorlen_id = VORLEN_TRY(r.get<std::int64_t>("vorlen_id"));
  p.agent_id = VORLEN_TRY(r.get<std::optional<std::int64_t>>("agent_id"));
  p.agent = VORLEN_TRY(r.get<std::optional<std::string>>("slug"));
  p.kind = VORLEN_TRY(r.get<std::string>("kind"));
  p.ask = VORLEN_TRY(r.get<std::string>("ask"));
  std::string detail = VORLEN_TRY(r.get<std::string>("detail"));
  auto parsed = parse_ordered_json(detail);
  p.detail = parsed ? std::move(parsed).value() : OrderedJson(nullptr);
  p.status = VORLEN_TRY(r.get<std::string>("status"));
  p.reply = VORLEN_TRY(r.get<std::optional<std::string>>("reply"));
  p.created_at = VORLEN_TRY(r.get<std::string>("created_at"));
  p.resolved_at = VORLEN_TRY(r.get<std::optional<std::string>>("resolved_at"));
  return p;
}

}  // namespace

Result<Petition> insert_petition(Connection& c, std::int64_t vorlen_id,
                                 std::optional<std::int64_t> agent_id, std::string_view kind,
                                 std::string_view ask, const OrderedJson& detail) {
  VORLEN_TRY(
      c.execute("INSERT INTO petitions(vorlen_id,agent_id,kind,ask,detail,status,created_at) "
                "VALUES(?,?,?,?,?,'open',?)",
                {vorlen_id, agent_id, kind, ask, json_text(detail), now_rfc3339()}));
  return petition_by_id(c, c.last_insert_rowid());
}

Result<Petition> petition_by_id(Connection& c, std::int64_t id) {
  auto row = VORLEN_TRY(c.query_one(std::string(kSelect) + "WHERE p.id=?", {id}));
  return petition_from_row(row);
}

Result<std::vector<Petition>> open_petitions(Connection& c) {
  return c.query_map<Petition>(std::string(kSelect) + "WHERE p.status='open' ORDER BY p.id", {},
                               petition_from_row);
}

Result<std::int64_t> open_petition_count(Connection& c, std::int64_t agent_id) {
  return c.query_value<std::int64_t>(
      "SELECT count(*) FROM petitions WHERE agent_id=? AND status='open'", {agent_id});
}

Result<Petition> resolve_petition(Connection& c, std::int64_t id, std::string_view status,
                                  const std::optional<std::string>& reply) {
  auto changed = VORLEN_TRY(c.execute(
      "UPDATE petitions SET status=?, reply=?, resolved_at=? WHERE id=? AND status='open'",
      {status, reply, now_rfc3339(), id}));
  if (changed == 0) return Error("petition " + std::to_string(id) + " is not open");
  return petition_by_id(c, id);
}

}  // namespace vorlen::db
