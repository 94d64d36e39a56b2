// Pending trades and the settling of escrow; see trade_pending.h.
#include "core/db/trade_pending.h"

#include <cstdio>

#include "core/base/time.h"
#include "core/db/stores.h"

namespace vorlen::db {

namespace {

const char* kind_text(PendingKind k) { return k == PendingKind::Accept ? "accept" : "offer"; }

Result<PendingTrade> read_pending(const Row& r) {
  PendingTrade t;
  t.id = VORLEN_TRY(r.get<std::int64_t>(0));
  t.kind = VORLEN_TRY(r.get<std::string>(1)) == "accept" ? PendingKind::Accept : PendingKind::Offer;
  t.vorlen_id = VORLEN_TRY(r.get<std::int64_t>(2));
  t.offer_id = VORLEN_TRY(r.get<std::optional<std::int64_t>>(3));
  auto paid = parse_goods(VORLEN_TRY(r.get<std::string>(4)));
  auto due = parse_goods(VORLEN_TRY(r.get<std::string>(5)));
  // Written only by `pay_into_pending`; a row that does not read is damage,
  // and stays in the table rather than vanishing with its goods.
  if (!paid || !due) return Error("a pending trade's goods do not read");
  t.paid = std::move(*paid);
  t.due = std::move(*due);
  t.project = VORLEN_TRY(r.get<std::optional<std::string>>(6));
  return t;
}

constexpr const char* kSelect =
    "SELECT id, kind, vorlen_id, offer_id, paid, due, project FROM trade_pending";

Status add_goods(Connection& c, std::int64_t vorlen_id, const Goods& goods) {
  for (const auto& [name, count] : goods) {
    if (count != 0) VORLEN_TRY(add_stock(c, vorlen_id, name, count));
  }
  return ok_status();
}

// Runs `body` in a savepoint: all of it is written, or none.
template <class F>
auto atomically(Connection& c, const char* name, F&& body) -> decltype(body()) {
  using R = decltype(body());
  auto sp = Savepoint::begin(c, name);
  if (!sp) return R(sp.error());
  R r = body();
  if (r.ok()) {
    Status kept = sp->release();
    if (!kept) return R(kept.error());
  }
  return r;
}

}  // namespace

Result<std::optional<std::int64_t>> pay_into_pending(Connection& c, const PendingTrade& trade) {
  return atomically(c, "trade_pay", [&]() -> Result<std::optional<std::int64_t>> {
    std::vector<std::pair<std::string, std::int64_t>> cost(trade.paid.begin(), trade.paid.end());
    if (!VORLEN_TRY(spend_stock(c, trade.vorlen_id, cost))) return std::optional<std::int64_t>();
    VORLEN_TRY(c.execute(
        "INSERT INTO trade_pending(kind, vorlen_id, offer_id, paid, due, project, created_at) "
        "VALUES(?,?,?,?,?,?,?)",
        {kind_text(trade.kind), trade.vorlen_id, trade.offer_id, goods_text(trade.paid),
         goods_text(trade.due), trade.project, now_rfc3339()}));
    return std::optional<std::int64_t>(c.last_insert_rowid());
  });
}

Result<std::vector<PendingTrade>> pending_trades(Connection& c) {
  auto rows = VORLEN_TRY(c.query_all(std::string(kSelect) + " ORDER BY id"));
  std::vector<PendingTrade> out;
  for (const Row& r : rows) {
    auto t = read_pending(r);
    if (!t) {
      // Left where it is, and out of the list: one damaged row (or one a
      // save from elsewhere brought) must not stop every other settling.
      std::fprintf(stderr, "a pending trade left as it is: %s\n", t.error().render().c_str());
      continue;
    }
    out.push_back(std::move(t).value());
  }
  return out;
}

Result<std::optional<PendingTrade>> pending_trade(Connection& c, std::int64_t id) {
  auto row = VORLEN_TRY(c.query_opt(std::string(kSelect) + " WHERE id=?", {id}));
  if (!row) return std::optional<PendingTrade>();
  return std::optional<PendingTrade>(VORLEN_TRY(read_pending(*row)));
}

Result<bool> delete_pending(Connection& c, std::int64_t id) {
  return VORLEN_TRY(c.execute("DELETE FROM trade_pending WHERE id=?", {id})) > 0;
}

Result<bool> return_pending(Connection& c, std::int64_t id) {
  return atomically(c, "trade_return", [&]() -> Result<bool> {
    auto t = VORLEN_TRY(pending_trade(c, id));
    if (!t) return false;
    VORLEN_TRY(delete_pending(c, id));
    VORLEN_TRY(add_goods(c, t->vorlen_id, t->paid));
    return true;
  });
}

Result<bool> pending_to_escrow(Connection& c, std::int64_t id, std::int64_t offer_id) {
  return atomically(c, "trade_escrow", [&]() -> Result<bool> {
    auto t = VORLEN_TRY(pending_trade(c, id));
    if (!t) return false;
    VORLEN_TRY(delete_pending(c, id));
    VORLEN_TRY(hold_trade_escrow(c, offer_id, t->vorlen_id, t->paid, t->due));
    return true;
  });
}

Result<bool> offer_known(Connection& c, std::int64_t offer_id) {
  return VORLEN_TRY(c.query_value<std::int64_t>(
             "SELECT (SELECT COUNT(*) FROM trade_escrow WHERE offer_id=?1) + "
             "(SELECT COUNT(*) FROM trade_settled WHERE offer_id=?1)",
             {offer_id})) > 0;
}

Result<std::optional<TradeEscrow>> settle_escrow(Connection& c, std::int64_t offer_id,
                                                 bool accepted, const Goods& listed_want) {
  return atomically(c, "trade_settle", [&]() -> Result<std::optional<TradeEscrow>> {
    auto row = VORLEN_TRY(take_trade_escrow(c, offer_id));
    if (!row) return row;
    VORLEN_TRY(c.execute("INSERT OR IGNORE INTO trade_settled(offer_id) VALUES(?)", {offer_id}));
    const Goods& credit = accepted ? (row->want ? *row->want : listed_want) : row->goods;
    VORLEN_TRY(add_goods(c, row->vorlen_id, credit));
    return row;
  });
}

}  // namespace vorlen::db
