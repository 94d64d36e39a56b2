// The connectors' statements; see connectors.h.
#include "core/db/connectors.h"

#include "core/base/time.h"

namespace vorlen::db {

OrderedJson SavedConnector::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["name"] = name;
  j["base_url"] = base_url;
  return j;
}

Status save_connector(Connection& c, std::string_view name, std::string_view base_url) {
  VORLEN_TRY(
      c.execute("INSERT INTO connectors(name,base_url,created_at) VALUES(?,?,?)\n"
                "ON CONFLICT(name) DO UPDATE SET base_url=excluded.base_url",
                {name, base_url, now_rfc3339()}));
  return ok_status();
}

Result<std::vector<SavedConnector>> list_connectors(Connection& c) {
  return c.query_map<SavedConnector>("SELECT name, base_url FROM connectors ORDER BY name", {},
                                     [](const Row& r) -> Result<SavedConnector> {
                                       SavedConnector s;
                                       s.name = VORLEN_TRY(r.get<std::string>(0));
                                       s.base_url = VORLEN_TRY(r.get<std::string>(1));
                                       return s;
                                     });
}

Result<std::optional<std::string>> connector_base_url(Connection& c, std::string_view name) {
  auto row = VORLEN_TRY(c.query_opt("SELECT base_url FROM connectors WHERE name=?", {name}));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(VORLEN_TRY(row->get<std::string>(0)));
}

Status delete_connector(Connection& c, std::string_view name) {
  VORLEN_TRY(c.execute("DELETE FROM connectors WHERE name=?", {name}));
  return ok_status();
}

Status log_connector_call(Connection& c, std::string_view connector, std::string_view action,
                          const std::optional<std::string>& agent, std::int64_t status,
                          std::string_view summary) {
  VORLEN_TRY(
      c.execute("INSERT INTO connector_log(connector, action, agent, status, summary, at) "
                "VALUES(?,?,?,?,?,?)",
                {connector, action, agent, status, summary, now_rfc3339()}));
  return ok_status();
}

Result<std::vector<ConnectorLogEntry>> connector_log(Connection& c, std::string_view connector,
                                                     std::int64_t limit) {
  return c.query_map<ConnectorLogEntry>(
      "SELECT action, agent, status, summary, at FROM connector_log WHERE connector=? "
      "ORDER BY id DESC LIMIT ?",
      {connector, limit}, [](const Row& r) -> Result<ConnectorLogEntry> {
        ConnectorLogEntry e = Json::object();
        e["action"] = VORLEN_TRY(r.get<std::string>(0));
        auto agent = VORLEN_TRY(r.get<std::optional<std::string>>(1));
        e["agent"] = agent ? Json(*agent) : Json(nullptr);
        e["status"] = VORLEN_TRY(r.get<std::int64_t>(2));
        e["summary"] = VORLEN_TRY(r.get<std::string>(3));
        e["at"] = VORLEN_TRY(r.get<std::string>(4));
        return e;
      });
}

}  // namespace vorlen::db
