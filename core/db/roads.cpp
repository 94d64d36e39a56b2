// Traffic, roads, carts and trade escrow; see roads.h.
//
// Handing traffic over runs its read, delete and re-adds inside one
// savepoint: a failure part-way would otherwise leave the given-up agent's
// pairs deleted and never re-added.
#include "core/db/roads.h"

#include <algorithm>

#include "core/db/stores_internal.h"

namespace vorlen::db {

namespace {

std::pair<std::int64_t, std::int64_t> ordered(std::int64_t x, std::int64_t y) {
  return {std::min(x, y), std::max(x, y)};
}

}  // namespace

OrderedJson Traffic::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["a"] = a;
  j["b"] = b;
  j["uses"] = uses;
  return j;
}

OrderedJson Road::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["a"] = a;
  j["b"] = b;
  j["uses"] = uses;
  j["level"] = level;
  return j;
}

OrderedJson Cart::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["from"] = from;
  j["to"] = to;
  j["goods"] = goods_json(goods);
  j["left_at"] = left_at;
  j["arrives_at"] = arrives_at;
  return j;
}

OrderedJson TradeEscrow::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["vorlen_id"] = vorlen_id;
  j["goods"] = goods_json(goods);
  j["want"] = want ? goods_json(*want) : OrderedJson(nullptr);
  return j;
}

// ---- Traffic ------------------------------------------------------------------

Status note_traffic(Connection& c, std::int64_t agent, std::int64_t other) {
  if (agent == other) return ok_status();
  auto [a, b] = ordered(agent, other);
  VORLEN_TRY(c.execute(
      "INSERT INTO traffic(a,b,uses) VALUES(?,?,1) ON CONFLICT(a,b) DO UPDATE SET uses=uses+1",
      {a, b}));
  return ok_status();
}

Result<std::vector<Traffic>> busiest_traffic(Connection& c, std::int64_t limit) {
  return c.query_map<Traffic>("SELECT a,b,uses FROM traffic ORDER BY uses DESC LIMIT ?", {limit},
                              [](const Row& r) -> Result<Traffic> {
                                Traffic t;
                                t.a = VORLEN_TRY(r.get<std::int64_t>(0));
                                t.b = VORLEN_TRY(r.get<std::int64_t>(1));
                                t.uses = VORLEN_TRY(r.get<std::int64_t>(2));
                                return t;
                              });
}

Status move_traffic(Connection& c, std::int64_t given_up, std::int64_t kept) {
  auto sp = VORLEN_TRY(internal::Savepoint::begin(c, "move_traffic"));
  auto rows = VORLEN_TRY(c.query_map<Traffic>("SELECT a,b,uses FROM traffic WHERE a=?1 OR b=?1",
                                              {given_up}, [](const Row& r) -> Result<Traffic> {
                                                Traffic t;
                                                t.a = VORLEN_TRY(r.get<std::int64_t>(0));
                                                t.b = VORLEN_TRY(r.get<std::int64_t>(1));
                                                t.uses = VORLEN_TRY(r.get<std::int64_t>(2));
                                                return t;
                                              }));
  VORLEN_TRY(c.execute("DELETE FROM traffic WHERE a=?1 OR b=?1", {given_up}));
  for (const Traffic& t : rows) {
    std::int64_t other = t.a == given_up ? t.b : t.a;
    if (other == kept) continue;  // no pair of an agent with itself
    auto [a, b] = ordered(kept, other);
    VORLEN_TRY(
        c.execute("INSERT INTO traffic(a,b,uses) VALUES(?,?,?) "
                  "ON CONFLICT(a,b) DO UPDATE SET uses=uses+excluded.uses",
                  {a, b, t.uses}));
  }
  VORLEN_TRY(sp.release());
  return ok_status();
}

// ---- Roads --------------------------------------------------------------------------

Result<std::pair<std::int64_t, std::int64_t>> road_between(Connection& c, std::int64_t vorlen,
                                                           std::int64_t other) {
  auto [a, b] = ordered(vorlen, other);
  auto row =
      VORLEN_TRY(c.query_one("SELECT COALESCE((SELECT uses FROM roads WHERE a=?1 AND b=?2), 0), "
                             "COALESCE((SELECT level FROM road_levels WHERE a=?1 AND b=?2), 0)",
                             {a, b}));
  auto uses = VORLEN_TRY(row.get<std::int64_t>(0));
  auto level = VORLEN_TRY(row.get<std::int64_t>(1));
  return std::make_pair(uses, level);
}

Result<std::vector<Road>> all_roads(Connection& c) {
  return c.query_map<Road>(
      "SELECT r.a, r.b, r.uses, COALESCE(l.level, 0) FROM roads r "
      "LEFT JOIN road_levels l ON l.a=r.a AND l.b=r.b",
      {}, [](const Row& r) -> Result<Road> {
        Road road;
        road.a = VORLEN_TRY(r.get<std::int64_t>(0));
        road.b = VORLEN_TRY(r.get<std::int64_t>(1));
        road.uses = VORLEN_TRY(r.get<std::int64_t>(2));
        road.level = VORLEN_TRY(r.get<std::int64_t>(3));
        return road;
      });
}

Status set_road_level(Connection& c, std::int64_t vorlen, std::int64_t other, std::int64_t level) {
  auto [a, b] = ordered(vorlen, other);
  VORLEN_TRY(
      c.execute("INSERT INTO road_levels(a,b,level) VALUES(?,?,?) "
                "ON CONFLICT(a,b) DO UPDATE SET level=excluded.level",
                {a, b, level}));
  return ok_status();
}

// ---- Carts ------------------------------------------------------------------------------

Result<std::int64_t> insert_cart(Connection& c, std::int64_t from, std::int64_t to,
                                 std::string_view goods, std::int64_t left_at,
                                 std::int64_t arrives_at) {
  VORLEN_TRY(c.execute(
      "INSERT INTO carts(from_vorlen, to_vorlen, goods, left_at, arrives_at) VALUES(?,?,?,?,?)",
      {from, to, goods, left_at, arrives_at}));
  return c.last_insert_rowid();
}

Result<std::vector<Cart>> carts_under_way(Connection& c) {
  return c.query_map<Cart>(
      "SELECT id, from_vorlen, to_vorlen, goods, left_at, arrives_at FROM carts "
      "WHERE delivered=0 ORDER BY arrives_at",
      {}, [](const Row& r) -> Result<Cart> {
        Cart cart;
        cart.id = VORLEN_TRY(r.get<std::int64_t>(0));
        cart.from = VORLEN_TRY(r.get<std::int64_t>(1));
        cart.to = VORLEN_TRY(r.get<std::int64_t>(2));
        auto text = VORLEN_TRY(r.get<std::string>(3));
        cart.goods = parse_goods(text).value_or(Goods{});
        cart.left_at = VORLEN_TRY(r.get<std::int64_t>(4));
        cart.arrives_at = VORLEN_TRY(r.get<std::int64_t>(5));
        return cart;
      });
}

// ---- Trade escrow --------------------------------------------------------------------------

Status hold_trade_escrow(Connection& c, std::int64_t offer_id, std::int64_t vorlen_id,
                         const Goods& goods, const Goods& want) {
  VORLEN_TRY(c.execute(
      "INSERT OR REPLACE INTO trade_escrow(offer_id, vorlen_id, goods, want) VALUES(?,?,?,?)",
      {offer_id, vorlen_id, goods_text(goods), goods_text(want)}));
  return ok_status();
}

Result<std::optional<TradeEscrow>> take_trade_escrow(Connection& c, std::int64_t offer_id) {
  auto row = VORLEN_TRY(
      c.query_opt("SELECT vorlen_id, goods, want FROM trade_escrow WHERE offer_id=?", {offer_id}));
  if (!row) return std::optional<TradeEscrow>();
  // The row is read whole before it is deleted, so an unreadable row stays
  // in the table rather than vanishing with the error.
  TradeEscrow e;
  e.vorlen_id = VORLEN_TRY(row->get<std::int64_t>(0));
  auto goods = VORLEN_TRY(row->get<std::string>(1));
  auto want = VORLEN_TRY(row->get<std::string>(2));
  VORLEN_TRY(c.execute("DELETE FROM trade_escrow WHERE offer_id=?", {offer_id}));
  e.goods = parse_goods(goods).value_or(Goods{});
  e.want = parse_goods(want);
  return std::optional<TradeEscrow>(std::move(e));
}

}  // namespace vorlen::db
