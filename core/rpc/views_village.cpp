// Writers of the village records; see views_village.h.
#include "core/rpc/views_village.h"

namespace vorlen::rpc {

namespace {

std::string str(std::string_view v) { return std::string(v); }

}  // namespace

std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::starter: return "starter";
    case Kind::building: return "building";
    case Kind::landmark: return "landmark";
    case Kind::item: return "item";
    case Kind::land: return "land";
    case Kind::decoration: return "decoration";
    case Kind::charter: return "charter";
  }
  return "building";
}

OrderedJson building_level_json(const BuildingLevel& b) {
  OrderedJson o = OrderedJson::object();
  o["vorlen_id"] = b.vorlen_id;
  o["kind"] = b.kind;
  o["level"] = b.level;
  return o;
}

OrderedJson pantry_json(const Pantry& p) {
  OrderedJson o = OrderedJson::object();
  o["vorlen_id"] = p.vorlen_id;
  o["rations"] = finite_or_null(p.rations);
  o["hungry"] = p.hungry;
  o["animals"] = texts_json(p.animals);
  o["turns_today"] = p.turns_today;
  o["library_notes"] = p.library_notes;
  return o;
}

OrderedJson thing_json(const Thing& t) {
  OrderedJson o = OrderedJson::object();
  o["id"] = str(t.id);
  o["name"] = str(t.name);
  o["era"] = t.era;
  o["kind"] = str(kind_text(t.kind));
  o["cost"] = goods_list_json(t.cost);
  o["does"] = str(t.does);
  o["needs"] = t.needs ? OrderedJson(str(*t.needs)) : OrderedJson(nullptr);
  o["max"] = t.max;
  o["plots"] = t.plots;
  o["coins"] = or_null(t.coins);
  return o;
}

OrderedJson recipe_json(const Recipe& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = str(r.id);
  o["name"] = str(r.name);
  o["at"] = str(r.at);
  o["takes"] = goods_list_json(r.takes);
  o["gives"] = goods_list_json(r.gives);
  return o;
}

OrderedJson flock_json(const Flock& f) {
  OrderedJson o = OrderedJson::object();
  o["id"] = str(f.id);
  o["at"] = str(f.at);
  o["feed"] = goods_list_json(f.feed);
  o["turns"] = f.turns;
  o["gives"] = goods_list_json(f.gives);
  return o;
}

OrderedJson festival_kind_json(const FestivalKind& f) {
  OrderedJson o = OrderedJson::object();
  o["id"] = str(f.id);
  o["name"] = str(f.name);
  o["cost"] = goods_list_json(f.cost);
  o["needs"] = texts_json(f.needs);
  return o;
}

OrderedJson flock_state_json(const FlockState& f) {
  OrderedJson o = OrderedJson::object();
  o["id"] = f.id;
  o["queued"] = f.queued;
  o["progress"] = f.progress;
  o["turns"] = f.turns;
  o["auto"] = f.auto_feed;
  return o;
}

OrderedJson festival_run_json(const FestivalRun& f) {
  OrderedJson o = OrderedJson::object();
  o["id"] = f.id;
  o["name"] = f.name;
  o["since"] = f.since;
  return o;
}

OrderedJson village_state_json(const VillageState& v) {
  OrderedJson o = OrderedJson::object();
  o["vorlen_id"] = v.vorlen_id;
  o["era"] = v.era;
  o["era_name"] = v.era_name;
  o["next_landmark"] = or_null(v.next_landmark);
  o["plots_used"] = v.plots_used;
  o["plots_total"] = v.plots_total;
  o["coppice"] = v.coppice;
  o["felled"] = v.felled;
  o["quarry"] = v.quarry;
  o["quarried"] = v.quarried;
  o["dock_wait"] = v.dock_wait;
  o["dock_next"] = v.dock_next;
  o["catches"] = v.catches;
  o["flocks"] = list_json(v.flocks, flock_state_json);
  OrderedJson landmarks = OrderedJson::object();
  for (const auto& [id, goods] : v.landmarks) landmarks[id] = goods_json(goods);
  o["landmarks"] = std::move(landmarks);
  o["festival"] = v.festival ? festival_run_json(*v.festival) : OrderedJson(nullptr);
  o["finds"] = texts_json(v.finds);
  o["boats"] = goods_json(v.boats);
  o["patch_plan"] = texts_json(v.patch_plan);
  return o;
}

OrderedJson placement_json(const Placement& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["vorlen_id"] = p.vorlen_id;
  o["thing"] = p.thing;
  o["agent_id"] = or_null(p.agent_id);
  o["x"] = finite_or_null(p.x);
  o["z"] = finite_or_null(p.z);
  o["rot"] = finite_or_null(p.rot);
  o["status"] = p.status;
  return o;
}

OrderedJson unplaced_json(const UnplacedThing& u) {
  OrderedJson o = OrderedJson::object();
  o["thing"] = u.thing;
  o["agent_id"] = or_null(u.agent_id);
  return o;
}

OrderedJson reserve_json(const Reserve& r) {
  OrderedJson o = OrderedJson::object();
  o["resource"] = r.resource;
  o["fixed"] = r.fixed;
  o["percent"] = finite_or_null(r.percent);
  return o;
}

OrderedJson construction_json(const ConstructionView& c) {
  OrderedJson o = OrderedJson::object();
  o["thing"] = c.thing;
  o["placement"] = c.placement ? placement_json(*c.placement) : OrderedJson(nullptr);
  o["progress"] = goods_json(c.progress);
  o["cost"] = goods_list_json(c.cost);
  o["waiting"] = or_null(c.waiting);
  o["plan_id"] = or_null(c.plan_id);
  return o;
}

OrderedJson plan_json(const Plan& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["vorlen_id"] = p.vorlen_id;
  o["kind"] = p.kind;
  o["what"] = p.what;
  o["detail"] = OrderedJson(p.detail);
  o["note"] = p.note;
  o["by"] = p.by;
  o["status"] = p.status;
  o["waiting"] = or_null(p.waiting);
  o["created_at"] = p.created_at;
  o["cost"] = goods_list_json(p.cost);
  return o;
}

Json open_offers(const Json& offers) {
  Json out = Json::array();
  if (!offers.is_array()) return out;
  for (const Json& offer : offers) {
    if (!offer.is_object()) continue;
    auto status = offer.find("status");
    if (status != offer.end() && status->is_string() &&
        status->get_ref<const std::string&>() == "open") {
      out.push_back(offer);
    }
  }
  return out;
}

}  // namespace vorlen::rpc
