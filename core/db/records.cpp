#include "core/db/records.h"

namespace vorlen::db {

namespace {

template <class T>
OrderedJson opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

std::string goods_text(const Goods& goods) { return json_text(goods_json(goods)); }

OrderedJson goods_json(const Goods& goods) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, amount] : goods) out[name] = amount;
  return out;
}

std::optional<Goods> parse_goods(std::string_view text) {
  auto value = try_parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  Goods goods;
  for (const auto& [name, amount] : value->items()) {
    // Unsigned values above the signed range and any fraction are refused.
    if (amount.is_number_integer() && !amount.is_number_unsigned()) {
      goods[name] = amount.get<std::int64_t>();
    } else if (amount.is_number_unsigned() &&
               amount.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
      goods[name] = static_cast<std::int64_t>(amount.get<std::uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  return goods;
}

OrderedJson Vorlen::to_json() const {
  return OrderedJson{{"id", id},    {"name", name}, {"x", x}, {"z", z}, {"created_at", created_at},
                     {"seed", seed}};
}

OrderedJson Agent::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["vorlen_id"] = vorlen_id;
  j["slug"] = slug;
  j["role"] = role;
  j["prompt"] = prompt;
  j["model"] = model;
  j["temperature"] = opt(temperature);
  j["effort"] = opt(effort);
  j["tools"] = tools;
  j["plot"] = plot;
  j["is_mayor"] = is_mayor;
  j["created_at"] = created_at;
  j["removed_at"] = opt(removed_at);
  j["merged"] = merged;
  return j;
}

OrderedJson Message::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["session_id"] = session_id;
  j["agent_id"] = agent_id;
  j["role"] = role;
  j["kind"] = kind;
  j["peer"] = opt(peer);
  j["text"] = text;
  // The blocks' own writer fixes their form; it always yields a JSON array.
  auto parsed = parse_ordered_json(blocks_to_json(blocks));
  j["blocks"] = parsed ? std::move(parsed).value() : OrderedJson::array();
  j["created_at"] = created_at;
  return j;
}

OrderedJson SessionSummary::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["agent_id"] = agent_id;
  j["started_at"] = started_at;
  j["ended_at"] = opt(ended_at);
  j["title"] = title;
  j["count"] = count;
  return j;
}

OrderedJson Earning::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["after_message"] = after_message;
  j["goods"] = goods_json(goods);
  j["created_at"] = created_at;
  return j;
}

OrderedJson ChatItem::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["at"] = at;
  j["kind"] = kind;
  j["peer"] = opt(peer);
  j["text"] = text;
  j["is_error"] = is_error;
  return j;
}

ChatItem earned_entry(std::int64_t message_id, const Goods& goods, const std::string& at) {
  ChatItem item;
  item.id = "earned:" + std::to_string(message_id);
  item.at = at;
  item.kind = "earned";
  for (const std::string& phrase : goods_phrases(goods)) {
    if (!item.text.empty()) item.text += " \u00b7 ";
    item.text += phrase;
  }
  return item;
}

OrderedJson Petition::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["vorlen_id"] = vorlen_id;
  j["agent_id"] = opt(agent_id);
  j["agent"] = opt(agent);
  j["kind"] = kind;
  j["ask"] = ask;
  j["detail"] = detail;
  j["status"] = status;
  j["reply"] = opt(reply);
  j["created_at"] = created_at;
  j["resolved_at"] = opt(resolved_at);
  return j;
}

OrderedJson AgentSpend::to_json() const {
  return OrderedJson{{"calls", calls}, {"tokens", tokens}, {"cost", cost}};
}

OrderedJson UsageLine::to_json() const {
  return OrderedJson{
      {"agent", agent}, {"model", model}, {"calls", calls}, {"tokens", tokens}, {"cost", cost}};
}

}  // namespace vorlen::db
