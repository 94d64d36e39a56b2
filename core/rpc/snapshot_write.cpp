// The snapshot's writer and the writers of the records that appear only
// inside it; see snapshot.h.
#include <map>
#include <string>
#include <string_view>

#include "core/rpc/snapshot.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/views.h"

namespace vorlen::rpc {

namespace {

// The game's fixed tables and the version, which never change while the
// program runs: made once, copied into every snapshot.
const Json& fixed_tables() {
  static const Json fixed = [] {
    OrderedJson o = OrderedJson::object();
    o["catalog"] = list_json(catalog_entries(), thing_json);
    o["recipes"] = list_json(recipe_catalogue(), recipe_json);
    o["flocks"] = list_json(flock_kinds(), flock_json);
    o["festivals"] = list_json(festival_kinds(), festival_kind_json);
    o["materials"] = list_json(materials(), [](const Material& m) {
      return OrderedJson::array({std::string(m.id), std::string(m.shown)});
    });
    o["app_version"] = std::string(kAppVersion);
    o["eras"] = list_json(kEraNames, [](std::string_view e) { return std::string(e); });
    return to_value(std::move(o));
  }();
  return fixed;
}

// The same as texts, key by key: written once.
const std::map<std::string, std::string>& fixed_texts() {
  static const std::map<std::string, std::string> texts = [] {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : fixed_tables().items()) out[key] = json_text(value);
    return out;
  }();
  return texts;
}

template <class T>
OrderedJson store_list(const std::vector<T>& items) {
  return list_json(items, [](const T& item) { return item.to_json(); });
}

}  // namespace

OrderedJson agent_status_json(const AgentStatus& a) {
  OrderedJson o = OrderedJson::object();
  put_agent_keys(o, a.agent);
  o["state"] = std::string(agent_state_text(a.state));
  o["state_label"] = std::string(state_label(a.state));
  o["activity"] = a.activity;
  o["spend"] = a.spend.to_json();
  o["connected"] = a.connected;
  o["own_keys"] = texts_json(a.own_keys);
  o["session_id"] = a.session_id;
  o["placed"] = a.placed;
  o["chat_model"] = or_null(a.chat_model);
  return o;
}

OrderedJson connector_entry_json(const ConnectorEntry& c) {
  OrderedJson o = OrderedJson::object();
  o["name"] = c.name;
  o["base_url"] = c.base_url;
  o["token"] = c.token;
  o["title"] = or_null(c.title);
  o["sign_in"] = or_null(c.sign_in);
  o["via_sign_in"] = c.via_sign_in;
  o["write"] = c.write;
  return o;
}

OrderedJson backup_info_json(const BackupInfo& b) {
  OrderedJson o = OrderedJson::object();
  o["format"] = b.format;
  o["version"] = b.version;
  o["created_at"] = b.created_at;
  o["app_version"] = b.app_version;
  o["villages"] = texts_json(b.villages);
  o["agents"] = b.agents;
  o["files"] = b.files;
  o["bytes"] = b.bytes;
  o["workspaces"] = b.workspaces;
  return o;
}

namespace {

// Every key but the paused work and the fixed tables: the paused work grows
// with every message held back for the allowance, so the text form writes
// it row by row rather than as one tree.
Json variable_fields(const Snapshot& s) {
  OrderedJson o = OrderedJson::object();
  o["vorlens"] = store_list(s.vorlens);
  o["current_vorlen"] = s.current_vorlen;
  o["agents"] = list_json(s.agents, agent_status_json);
  OrderedJson plots = OrderedJson::array();
  for (const auto& [vorlen_id, plot] : s.empty_plots)
    plots.push_back(OrderedJson::array({vorlen_id, plot}));
  o["empty_plots"] = std::move(plots);
  o["petitions"] = store_list(s.petitions);
  o["settings"] = settings_view_json(s.settings);
  o["today"] = finite_or_null(s.today);
  o["budget"] = finite_or_null(s.budget);
  o["halted"] = s.halted;
  o["stopped"] = s.stopped;
  o["busy"] = s.busy;
  o["last_call"] = s.last_call ? call_info_json(*s.last_call) : OrderedJson(nullptr);
  o["roads"] = store_list(s.roads);
  o["routes"] = store_list(s.routes);
  o["pantry"] = list_json(s.pantry, pantry_json);
  o["stock"] = store_list(s.stock);
  o["coins_pending"] = store_list(s.coins_pending);
  o["construction"] = s.construction ? construction_json(*s.construction) : OrderedJson(nullptr);
  o["placements"] = list_json(s.placements, placement_json);
  o["reserves"] = list_json(s.reserves, reserve_json);
  o["construction_shared"] = or_null(s.construction_shared);
  o["recovered_from"] = or_null(s.recovered_from);
  o["restored_backup"] = s.restored_backup;
  o["restore_waiting"] = s.restore_waiting;
  o["restore_gave_way"] = or_null(s.restore_gave_way);
  o["village_set_aside"] = or_null(s.village_set_aside);
  o["connect_dismissed"] = s.connect_dismissed;
  o["village_identity"] = s.village_identity;
  o["unplaced"] = list_json(s.unplaced, unplaced_json);

  OrderedJson prices = OrderedJson::array();
  for (const PriceRow& p : s.prices) {
    prices.push_back(
        OrderedJson::array({p.good, finite_or_null(p.today), finite_or_null(p.yesterday)}));
  }
  o["prices"] = std::move(prices);

  o["villages"] = list_json(s.villages, village_state_json);
  o["built"] = list_json(s.built, building_level_json);
  o["connectors"] = list_json(s.connectors, connector_entry_json);
  o["carts"] = store_list(s.carts);
  o["plantings"] = store_list(s.plantings);
  o["models"] = list_json(s.models, providers::model_choice_json);
  o["library_count"] = s.library_count;
  o["plans"] = list_json(s.plans, plan_json);
  return to_value(std::move(o));
}

}  // namespace

Json snapshot_json(const Snapshot& s) {
  Json out = variable_fields(s);
  out["paused_work"] = to_value(store_list(s.paused_work));
  for (const auto& [key, value] : fixed_tables().items()) out[key] = value;
  return out;
}

std::string snapshot_text(const Snapshot& s) {
  // Each key's value as text, then the object in ascending key order, as
  // the value above is written; the fixed tables' texts are not copied.
  std::map<std::string, std::string> own;
  const Json fields = variable_fields(s);
  for (const auto& [key, value] : fields.items()) own[key] = json_text(value);
  std::string& paused = own["paused_work"];
  paused = "[";
  for (const work::PausedWork& p : s.paused_work) {
    if (paused.size() > 1) paused += ',';
    paused += json_text(to_value(p.to_json()));
  }
  paused += ']';
  std::map<std::string_view, const std::string*> texts;
  for (const auto& [key, text] : own) texts[key] = &text;
  // The fixed tables go last, as in the value, where they take their keys.
  for (const auto& [key, text] : fixed_texts()) texts[key] = &text;
  std::string out = "{";
  for (const auto& [key, text] : texts) {
    if (out.size() > 1) out += ',';
    out += json_text(Json(key));
    out += ':';
    out += *text;
  }
  out += '}';
  return out;
}

}  // namespace vorlen::rpc
