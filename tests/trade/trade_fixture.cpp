// The trade tests' settlement; see trade_fixture.h.
#include "tests/trade/trade_fixture.h"

#include "core/db/kv.h"
#include "core/trade/install.h"

namespace vorlen::trade::testing {

TradeSetup::TradeSetup(fakes::FakeServer::Tls tls, const std::string& url_suffix)
    : CloudSetup(tls, url_suffix) {
  home = data.number("SELECT MAX(id) FROM vorlens");
  data.exec("INSERT OR REPLACE INTO kv(key, value) VALUES('current_vorlen', ?)",
            {std::to_string(home)});
  install_trade();
  set_request_timeout_for_tests(kTestTimeout);
}

TradeSetup::~TradeSetup() {
  set_request_timeout_for_tests(kRequestTimeout);
  // Stalled answers end now rather than at their delay.
  cloud.server().stop();
}

std::string TradeSetup::run(const std::string& request) {
  auto rpc = vorlen::read_rpc_text(request);
  if (!rpc.ok()) return "bad request: " + rpc.error().render();
  auto r = rpc::dispatch_rpc(data.shared(), std::move(rpc).value());
  return r.ok() ? json_text(*r) : r.error().render();
}

std::map<std::string, std::int64_t> TradeSetup::stock(std::int64_t vorlen_id) {
  auto db = state().lock_db();
  auto goods = must(db::stock_of(*db, vorlen_id ? vorlen_id : home));
  std::map<std::string, std::int64_t> out;
  for (const auto& [name, amount] : goods) {
    if (amount != 0) out[name] = amount;
  }
  return out;
}

void TradeSetup::set_stock(const std::map<std::string, std::int64_t>& goods,
                           std::int64_t vorlen_id) {
  std::int64_t s = vorlen_id ? vorlen_id : home;
  data.exec("DELETE FROM stock WHERE vorlen_id=?", {s});
  auto db = state().lock_db();
  for (const auto& [name, amount] : goods) must(db::add_stock(*db, s, name, amount));
}

void TradeSetup::build(const std::string& kind, std::int64_t vorlen_id) {
  auto db = state().lock_db();
  must(db::add_buildings(*db, vorlen_id ? vorlen_id : home, kind));
}

std::int64_t TradeSetup::count(const std::string& sql) { return data.number(sql); }

std::vector<fakes::FakeRequest> TradeSetup::sent(const std::string& method,
                                                 const std::string& path) {
  std::vector<fakes::FakeRequest> out;
  for (const auto& r : cloud.requests()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace vorlen::trade::testing
