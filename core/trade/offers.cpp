// Making and accepting offers; see friends.h.
//
// Both pay first, in one transaction with a pending record, and only then
// ask the service. What the answer allows decides where the goods go next:
// a success moves them on (into escrow, or the friend's goods into the
// stores), a refusal or a request that never left gives them back, and a
// request that went out without an answer leaves the record for the
// friends list to settle, which is asked at once.
#include <utility>

#include "core/base/text.h"
#include "core/db/stores.h"
#include "core/db/trade_pending.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/trade/cloud_request.h"
#include "core/trade/friends.h"
#include "core/trade/goods.h"
#include "core/trade/settle.h"
#include "core/trade/trade.h"
#include "core/village/rules.h"

namespace vorlen::trade {

namespace {

// A trade paid into a pending record, marked in flight.
struct Paid {
  std::int64_t id = 0;
  std::unique_ptr<InFlight> flight;
  // The village in place when it paid (`village_swaps`): a save loaded since
  // brings pending records of its own, whose ids may repeat this one.
  std::uint64_t village = 0;
};

// Pays the trade into a pending record and marks it in flight in the same
// hold of the database lock; none when the stores lack part of it.
Result<std::optional<Paid>> pay(CoreState& state, const db::PendingTrade& trade) {
  auto db = state.lock_db();
  auto id = VORLEN_TRY(db::pay_into_pending(*db, trade));
  if (!id) return std::optional<Paid>();
  return std::optional<Paid>(
      Paid{*id, std::make_unique<InFlight>(state, *id), state.village_swaps.load()});
}

// Moves the paid record (`move` under the database lock) while the village
// that paid is in place; after a load nothing moves here: the record waits
// in its own village for that village's next friends list. False when
// nothing moved.
template <class Move>
Result<bool> move_paid(CoreState& state, const Paid& paid, Move&& move) {
  auto db = state.lock_db();
  if (state.village_swaps.load() != paid.village) return false;
  return move(*db);
}

// After a request that may have been acted on: the friends list settles the
// record now. The fate of the record, or none when the list could not be
// read (the record stays for the next one) or another village came in.
std::optional<PendingFate> settle_now(CoreState& state, const Paid& paid) {
  if (state.village_swaps.load() != paid.village) return std::nullopt;
  auto settled = settle_from_list(state);
  if (!settled || state.village_swaps.load() != paid.village) return std::nullopt;
  auto it = settled->fates.find(paid.id);
  if (it == settled->fates.end()) return std::nullopt;
  return it->second;
}

Status refuse_fish(CoreState& state, std::int64_t vorlen_id, const db::Goods& goods,
                   const char* text) {
  if (!goods.count("fish")) return ok_status();
  if (!VORLEN_TRY(village::is_built(state, vorlen_id, "harbor"))) return Error(text);
  return ok_status();
}

// Refuses goods that would take a good of the stores past the integer
// range when they arrive, before anything is paid or sent: once the service
// has acted, goods that cannot be stored would stay pending for good.
Status require_room(CoreState& state, std::int64_t vorlen_id, const db::Goods& goods) {
  auto full = VORLEN_TRY(db::first_without_room(*state.lock_db(), vorlen_id, goods));
  if (full) return Error(db::no_room_text(*full));
  return ok_status();
}

}  // namespace

Result<std::int64_t> trade_offer(CoreState& state, std::string_view to, const db::Goods& give_in,
                                 const db::Goods& want_in,
                                 const std::optional<std::string>& project) {
  std::int64_t s = state.current_vorlen_id();
  VORLEN_TRY(require_meeting_hall(state, s));
  db::Goods give = positive_goods(give_in);
  db::Goods want = positive_goods(want_in);
  if (give.empty()) return Error("say what you give");
  for (const db::Goods* goods : {&give, &want}) {
    for (const auto& [name, count] : *goods) {
      if (!is_tradable_good(name)) return Error(echo_text(name) + " can't be traded");
    }
  }
  VORLEN_TRY(refuse_fish(state, s, give, "fish go by boat: sending them needs a Harbour"));
  if (project && !want.empty())
    return Error("a contribution to a friend's project asks nothing back");
  VORLEN_TRY(require_room(state, s, want));

  db::PendingTrade trade;
  trade.kind = db::PendingKind::Offer;
  trade.vorlen_id = s;
  trade.paid = give;
  trade.due = want;
  auto paid = VORLEN_TRY(pay(state, trade));
  if (!paid) return Error("the stores haven't that much to offer");
  const std::unique_ptr<InFlight>& flight = paid->flight;

  Json body = {{"give", goods_object(give)}, {"to", std::string(to)}, {"want", goods_object(want)}};
  if (project) body["project"] = *project;
  auto reply = cloud_request(state, Method::Post, {"/v1/trade/offers"}, body);

  std::optional<Error> lost;
  std::optional<std::int64_t> offer_id;
  if (!reply) {
    if (!may_have_acted(reply.error())) {
      VORLEN_TRY(move_paid(state, *paid,
                           [&](db::Connection& c) { return db::return_pending(c, paid->id); }));
      state.emit_event(rpc::roads_event());
      return reply.error();
    }
    lost = reply.error();
  } else {
    offer_id = whole_number(member(*reply, "id"));
    if (!offer_id) {
      // The service may have made the offer all the same.
      lost = Error("the Dunmir service gave no offer number");
    }
  }
  if (lost) {
    flight->reset();
    auto fate = settle_now(state, *paid);
    if (fate && fate->kind == PendingFate::Escrowed) return fate->offer_id;
    return *lost;
  }
  VORLEN_TRY(move_paid(state, *paid, [&](db::Connection& c) {
    return db::pending_to_escrow(c, paid->id, *offer_id);
  }));
  flight->reset();
  state.emit_event(rpc::roads_event());
  return *offer_id;
}

Result<Json> trade_accept(CoreState& state, std::int64_t offer_id) {
  std::int64_t s = state.current_vorlen_id();
  VORLEN_TRY(require_meeting_hall(state, s));
  Json listed = VORLEN_TRY(cloud_request(state, Method::Get, {"/v1/friends"}, nullptr));
  const Json* offer = nullptr;
  const Json& offers = member(listed, "offers");
  if (offers.is_array()) {
    for (const Json& o : offers) {
      if (whole_number(member(o, "id")) == offer_id && member(o, "mine") == Json(false) &&
          member(o, "status") == Json("open")) {
        offer = &o;
        break;
      }
    }
  }
  if (!offer) return Error("that offer isn't open any more");
  db::Goods give = goods_from_json(member(*offer, "give"));
  db::Goods want = goods_from_json(member(*offer, "want"));
  VORLEN_TRY(refuse_fish(state, s, want,
                         "they want fish, and fish go by boat: sending them needs a Harbour"));
  VORLEN_TRY(require_room(state, s, give));

  db::PendingTrade trade;
  trade.kind = db::PendingKind::Accept;
  trade.vorlen_id = s;
  trade.offer_id = offer_id;
  trade.paid = want;
  trade.due = give;
  if (const Json& project = member(*offer, "project"); project.is_string()) {
    trade.project = project.get<std::string>();
  }
  auto paid = VORLEN_TRY(pay(state, trade));
  if (!paid) return Error("the stores haven't what they want");
  const std::unique_ptr<InFlight>& flight = paid->flight;

  auto reply =
      cloud_request(state, Method::Post, offer_path(offer_id, OfferAction::Accept), Json::object());
  if (!reply) {
    if (!may_have_acted(reply.error())) {
      VORLEN_TRY(move_paid(state, *paid,
                           [&](db::Connection& c) { return db::return_pending(c, paid->id); }));
      state.emit_event(rpc::roads_event());
      return reply.error();
    }
    flight->reset();
    auto fate = settle_now(state, *paid);
    if (fate && fate->kind == PendingFate::Delivered) return Json{{"accepted", offer_id}};
    return reply.error();
  }
  Result<bool> delivered = deliver_accept(state, paid->id, paid->village);
  flight->reset();
  VORLEN_TRY(std::move(delivered));
  state.emit_event(rpc::roads_event());
  return Json{{"accepted", offer_id}};
}

}  // namespace vorlen::trade
