// Helpers shared by the record writers; see views_json.h.
#include "core/rpc/views_json.h"

namespace vorlen::rpc {

Json to_value(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_value(it.value());
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const OrderedJson& item : v) out.push_back(to_value(item));
      return out;
    }
    case OrderedJson::value_t::number_float: {
      double d = v.get<double>();
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case OrderedJson::value_t::number_integer: return Json(v.get<std::int64_t>());
    case OrderedJson::value_t::number_unsigned: return Json(v.get<std::uint64_t>());
    case OrderedJson::value_t::string: return Json(v.get_ref<const std::string&>());
    case OrderedJson::value_t::boolean: return Json(v.get<bool>());
    case OrderedJson::value_t::binary: return Json(v.get_binary());
    case OrderedJson::value_t::null:
    case OrderedJson::value_t::discarded: break;
  }
  return Json(nullptr);
}

Json to_value(OrderedJson&& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it)
        out[it.key()] = to_value(std::move(it.value()));
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(v.size());
      for (OrderedJson& item : v) items.push_back(to_value(std::move(item)));
      return out;
    }
    case OrderedJson::value_t::string: return Json(std::move(v.get_ref<std::string&>()));
    default: return to_value(static_cast<const OrderedJson&>(v));
  }
}

OrderedJson texts_json(const std::vector<std::string>& texts) {
  OrderedJson out = OrderedJson::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

OrderedJson goods_json(const Goods& goods) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [good, amount] : goods) out[good] = amount;
  return out;
}

OrderedJson goods_list_json(const GoodsList& goods) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [good, amount] : goods) out.push_back(OrderedJson::array({good, amount}));
  return out;
}

}  // namespace vorlen::rpc
