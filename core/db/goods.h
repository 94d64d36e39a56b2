// Goods: amounts of resources by name, and their JSON text form, which the
// `goods` columns of earnings, carts and trade escrow hold.
//
// The text is a JSON object with one integer value per resource ("{}" for no
// goods). Reading is strict about the shape: anything but an object of whole
// numbers is not goods, and each caller decides what that means for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace vorlen::db {

// Resource name to whole amount, ordered by name.
using Goods = std::map<std::string, std::int64_t, std::less<>>;

// {"lumber":3,"stone":-2}: compact, keys in name order.
std::string goods_text(const Goods& goods);
OrderedJson goods_json(const Goods& goods);

// The goods of a JSON text; nullopt when the text is not a JSON object whose
// values are all integers within the signed 64-bit range.
std::optional<Goods> parse_goods(std::string_view text);

}  // namespace vorlen::db
