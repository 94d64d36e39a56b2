// Settling pending trades and our answered offers; see settle.h.
#include "core/trade/settle.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "core/construction/construction.h"
#include "core/db/stores.h"
#include "core/db/trade_pending.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_village.h"
#include "core/state/state.h"
#include "core/trade/cloud_request.h"
#include "core/trade/goods.h"

namespace vorlen::trade {

namespace {

std::mutex& flights_mutex() {
  static std::mutex m;
  return m;
}
// Pending records whose request is awaited, by core state.
std::set<std::pair<const CoreState*, std::int64_t>>& flights() {
  static std::set<std::pair<const CoreState*, std::int64_t>> s;
  return s;
}

bool is_text(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

// The first offer of ours, listed with the give and want of `p`, that has
// no escrow row and was never settled here.
Result<std::optional<std::int64_t>> own_offer_for(db::Connection& c, const db::PendingTrade& p,
                                                  const Json& offers) {
  for (const Json& o : offers) {
    if (member(o, "mine") != Json(true)) continue;
    auto id = whole_number(member(o, "id"));
    if (!id) continue;
    if (goods_from_json(member(o, "give")) != p.paid) continue;
    if (goods_from_json(member(o, "want")) != p.due) continue;
    if (VORLEN_TRY(db::offer_known(c, *id))) continue;
    return std::optional<std::int64_t>(*id);
  }
  return std::optional<std::int64_t>();
}

// The friend's offer that a pending accept answered, when listed.
const Json* friends_offer(const Json& offers, std::int64_t id) {
  for (const Json& o : offers) {
    if (member(o, "mine") == Json(false) && whole_number(member(o, "id")) == id) return &o;
  }
  return nullptr;
}

// A record whose goods the stores can't take now (more than they can count
// on top of what they hold, which a file from elsewhere can bring) stays as
// it is, said on standard error: one such record must not stop every other
// settling, nor the friends list.
void left_as_it_is(const char* what, std::int64_t id, const Error& why) {
  std::fprintf(stderr, "%s (%lld) left as it is: %s\n", what, static_cast<long long>(id),
               why.render().c_str());
}

}  // namespace

const Json& member(const Json& o, const char* key) {
  static const Json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}

std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

InFlight::InFlight(CoreState& state, std::int64_t pending_id) : state_(&state), id_(pending_id) {
  std::lock_guard hold(flights_mutex());
  flights().insert({state_, id_});
}

void InFlight::reset() {
  if (!held_) return;
  held_ = false;
  std::lock_guard hold(flights_mutex());
  flights().erase({state_, id_});
}

bool in_flight(const CoreState& state, std::int64_t pending_id) {
  std::lock_guard hold(flights_mutex());
  return flights().count({&state, pending_id}) > 0;
}

Result<bool> deliver_accept(CoreState& state, std::int64_t pending_id,
                            std::optional<std::uint64_t> village) {
  std::optional<std::int64_t> advance;  // the settlement whose project got goods
  bool moved = false;
  {
    auto db = state.lock_db();
    if (village && state.village_swaps.load() != *village) return false;
    auto sp = VORLEN_TRY(db::Savepoint::begin(*db, "trade_deliver"));
    auto p = VORLEN_TRY(db::pending_trade(*db, pending_id));
    if (!p) return false;
    VORLEN_TRY(db::delete_pending(*db, pending_id));
    db::Goods rest = p->due;
    std::int64_t s = p->vorlen_id;
    if (p->project) {
      // Not a contribution when the shared project cannot be read, is not
      // this one, or there is none.
      auto current = rpc::current_construction(*db, s);
      auto shared = current ? rpc::shared_construction(*db, s, *current)
                            : Result<std::optional<std::string>>(current.error());
      if (current && *current && shared && *shared && **shared == *p->project) {
        advance = s;
        const rpc::ConstructionView& project = **current;
        for (const auto& [good, needed] : project.cost) {
          auto done = project.progress.find(good);
          std::int64_t outstanding = std::max<std::int64_t>(
              0, needed - (done == project.progress.end() ? 0 : done->second));
          auto have = rest.find(good);
          if (have == rest.end()) continue;
          std::int64_t amount = std::min(have->second, outstanding);
          if (amount < 1) continue;
          VORLEN_TRY(db::add_landmark_progress(*db, s, *p->project, good, amount));
          have->second -= amount;
        }
      }
    }
    for (const auto& [good, count] : rest) {
      if (count >= 1) VORLEN_TRY(db::add_stock(*db, s, good, count));
    }
    VORLEN_TRY(sp.release());
    moved = true;
  }
  if (advance) VORLEN_TRY(construction::advance_construction(state, *advance));
  return moved;
}

Result<Settled> settle_from_list(CoreState& state) {
  Settled out;
  out.reply = VORLEN_TRY(cloud_request(state, Method::Get, {"/v1/friends"}, nullptr));
  const Json& listed = member(out.reply, "offers");
  static const Json empty = Json::array();
  const Json& offers = listed.is_array() ? listed : empty;
  bool changed = false;

  // Trades whose request got no answer: what the list shows decides.
  std::vector<db::PendingTrade> pending;
  {
    auto db = state.lock_db();
    for (db::PendingTrade& p : VORLEN_TRY(db::pending_trades(*db))) {
      if (!in_flight(state, p.id)) pending.push_back(std::move(p));
    }
  }
  for (const db::PendingTrade& p : pending) {
    PendingFate fate;
    Result<bool> settled = [&]() -> Result<bool> {
      if (p.kind == db::PendingKind::Offer) {
        auto db = state.lock_db();
        auto offer = VORLEN_TRY(own_offer_for(*db, p, offers));
        if (!offer) return db::return_pending(*db, p.id);
        fate = {PendingFate::Escrowed, *offer};
        return db::pending_to_escrow(*db, p.id, *offer);
      }
      const Json* offer = p.offer_id ? friends_offer(offers, *p.offer_id) : nullptr;
      if (offer && is_text(member(*offer, "status"), "accepted")) {
        fate.kind = PendingFate::Delivered;
        return deliver_accept(state, p.id);
      }
      return db::return_pending(*state.lock_db(), p.id);
    }();
    if (!settled && db::is_no_room(settled.error())) {
      left_as_it_is("a pending trade", p.id, settled.error());
      continue;
    }
    const bool moved = VORLEN_TRY(std::move(settled));
    // A record another settling moved first has no fate here.
    if (moved) out.fates[p.id] = fate;
    changed = changed || moved;
  }

  // Our offers that are no longer open.
  for (const Json& o : offers) {
    if (member(o, "mine") != Json(true) || is_text(member(o, "status"), "open")) continue;
    std::int64_t id = whole_number(member(o, "id")).value_or(0);
    bool accepted = is_text(member(o, "status"), "accepted");
    auto settled =
        db::settle_escrow(*state.lock_db(), id, accepted, goods_from_json(member(o, "want")));
    if (!settled && db::is_no_room(settled.error())) {
      // Not told done: the service lists it again, and a later list
      // settles it once the stores have room.
      left_as_it_is("an offer's escrow", id, settled.error());
      continue;
    }
    auto row = VORLEN_TRY(std::move(settled));
    changed = changed || row.has_value();
    VORLEN_TRY(
        cloud_request(state, Method::Post, offer_path(id, OfferAction::Done), Json::object()));
  }
  if (changed) state.emit_event(rpc::roads_event());
  return out;
}

}  // namespace vorlen::trade
