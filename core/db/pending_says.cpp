// The human's messages waiting for their worker; see pending_says.h.
#include "core/db/pending_says.h"

#include "core/base/time.h"
#include "core/db/sessions.h"

namespace vorlen::db {

Result<std::int64_t> insert_pending_say(Connection& c, std::int64_t agent_id,
                                        std::string_view text) {
  PendingSay p;
  p.agent_id = agent_id;
  p.text = std::string(text);
  return insert_pending_message(c, p);
}

Result<std::int64_t> insert_pending_message(Connection& c, const PendingSay& p) {
  VORLEN_TRY(
      c.execute("INSERT INTO pending_says(agent_id,text,created_at,origin,task_id,chain,read_mark,"
                "model,retry,session_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9," +
                    std::string(kChatOfAgent) + ")",
                {p.agent_id, p.text, now_rfc3339(), p.origin, p.task_id, p.chain, p.read_mark,
                 p.model, std::int64_t{p.retry ? 1 : 0}}));
  return c.last_insert_rowid();
}

namespace {

constexpr std::string_view kColumns =
    "SELECT id,agent_id,text,created_at,origin,task_id,chain,read_mark,model,retry FROM "
    "pending_says ";

Result<PendingSay> pending_from_row(const Row& r) {
  PendingSay p;
  p.id = VORLEN_TRY(r.get<std::int64_t>(0));
  p.agent_id = VORLEN_TRY(r.get<std::int64_t>(1));
  p.text = VORLEN_TRY(r.get<std::string>(2));
  p.created_at = VORLEN_TRY(r.get<std::string>(3));
  p.origin = VORLEN_TRY(r.get<std::string>(4));
  p.task_id = VORLEN_TRY(r.get<std::optional<std::int64_t>>(5));
  p.chain = VORLEN_TRY(r.get<std::string>(6));
  p.read_mark = VORLEN_TRY(r.get<std::optional<std::string>>(7));
  p.model = VORLEN_TRY(r.get<std::optional<std::string>>(8));
  p.retry = VORLEN_TRY(r.get<std::int64_t>(9)) != 0;
  return p;
}

}  // namespace

Result<std::vector<PendingSay>> pending_says(Connection& c) {
  return c.query_map<PendingSay>(std::string(kColumns) + "ORDER BY id", {}, pending_from_row);
}

Result<std::optional<PendingSay>> next_pending_say(Connection& c, std::int64_t agent_id,
                                                   std::int64_t after,
                                                   std::optional<std::int64_t> through) {
  auto row = VORLEN_TRY(
      c.query_opt(std::string(kColumns) +
                      "WHERE agent_id=? AND id>? AND (? IS NULL OR id<=?) ORDER BY id LIMIT 1",
                  {agent_id, after, through, through}));
  if (!row) return std::optional<PendingSay>();
  return std::optional<PendingSay>(VORLEN_TRY(pending_from_row(*row)));
}

Status delete_pending_say(Connection& c, std::int64_t id) {
  VORLEN_TRY(c.execute("DELETE FROM pending_says WHERE id=?", {id}));
  return ok_status();
}

Status delete_all_pending_says(Connection& c) {
  VORLEN_TRY(c.execute("DELETE FROM pending_says"));
  return ok_status();
}

Status delete_pending_says_through(Connection& c, std::int64_t through) {
  VORLEN_TRY(c.execute("DELETE FROM pending_says WHERE id<=?", {through}));
  return ok_status();
}

Result<std::int64_t> newest_pending_say(Connection& c) {
  return c.query_value<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM pending_says");
}

Result<bool> agent_has_waiting_work(Connection& c, std::int64_t agent_id) {
  return VORLEN_TRY(c.query_value<std::int64_t>(
             "SELECT EXISTS(SELECT 1 FROM pending_says WHERE agent_id=?1) OR "
             "EXISTS(SELECT 1 FROM paused_work WHERE agent_id=?1)",
             {agent_id})) != 0;
}

}  // namespace vorlen::db
