// Small helpers shared by every writer of records sent to the interface.
//
// Each record has one writer that lays its keys out in declaration order
// (`OrderedJson`): that is the text form, which only the events sent to the
// web view use. The value form, used by operation results, the snapshot and
// the events sent to phones, is the same tree with every object's keys in
// ascending byte order (`to_value`). Keeping one writer per record means the
// two forms can never disagree on keys, values or nulls.
//
// Rules every writer follows: every key is always written; an absent value is
// null; a number that is not finite is null; texts pass unchanged.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/db/goods.h"

namespace vorlen::rpc {

// The value form of a record: the same keys and values, every object (nested
// ones too) keyed in ascending byte order, non-finite numbers as null.
Json to_value(const OrderedJson& record);
// The same, taking the texts out of a record that is no longer needed
// rather than copying them.
Json to_value(OrderedJson&& record);

// A 64-bit float as JSON: null when it is infinite or not a number.
inline OrderedJson finite_or_null(double v) {
  return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr);
}

inline OrderedJson or_null(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
inline OrderedJson or_null(const std::optional<std::int64_t>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
inline OrderedJson or_null(const std::optional<double>& v) {
  return v ? finite_or_null(*v) : OrderedJson(nullptr);
}

// A list of records (any range), each by `write`, in the list's order; []
// when empty.
template <class Items, class Write>
OrderedJson list_json(const Items& items, Write write) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// A list of texts; [] when empty.
OrderedJson texts_json(const std::vector<std::string>& texts);

// Goods as an object from good name to amount, names in ascending order.
using Goods = db::Goods;
OrderedJson goods_json(const Goods& goods);

// Goods as a list of [good, amount] pairs, in the list's order.
using GoodsList = std::vector<std::pair<std::string, std::int64_t>>;
OrderedJson goods_list_json(const GoodsList& goods);

}  // namespace vorlen::rpc
