// Goods: amounts of resources by name, their JSON text form, which the
// `goods` columns of earnings, carts and trade escrow hold, and the phrases
// in which people read them ("2 eggs", "3 logs").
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
#include <vector>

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

// The name a good is shown by: "lumber" is "logs", "seed_grain" "seeds",
// "plank" "planks", "cut_stone" "cut stone", "egg" "eggs", "feather"
// "feathers", "smoked_fish" "smoked fish"; any other name as it is.
std::string_view good_display_name(std::string_view name);

// One phrase per good in name order: the amount in decimal, a space and the
// display name ({"egg":2,"lumber":3} gives "2 eggs", "3 logs").
std::vector<std::string> goods_phrases(const Goods& goods);

}  // namespace vorlen::db
