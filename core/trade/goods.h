// The goods maps of trades: which goods may be offered (sixteen) and which
// may travel in a trade link (the same less fish), reading an offer's goods
// as the service lists them, and the text form of a trade link's give and
// want. Pure functions; nothing here fails but `check_trade_goods`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/goods.h"

namespace vorlen::trade {

using db::Goods;

// One of the sixteen goods of offers; names compare exactly.
bool is_tradable_good(std::string_view name);
// One of the fifteen goods of trade links (no fish).
bool is_link_good(std::string_view name);

// The goods of a JSON object as the service lists them: members whose value
// is a whole number within the signed 64-bit range, at least 1, named by a
// trade good. Anything else, and anything but an object, is left out.
Goods goods_from_json(const Json& value);

// The entries in name order.
std::vector<std::pair<std::string, std::int64_t>> goods_pairs(const Goods& goods);

// "hay:10,wool:2"; the empty text for no goods.
std::string goods_to_text(const Goods& goods);

// The entries with a count of at least 1; "say which goods, and how many"
// when none is left, else the first (in name order) that is no link good or
// counts above 1,000 fails with its name and " can't be traded like that".
Result<Goods> check_trade_goods(const Goods& goods);

// The entries with a count of at least 1.
Goods positive_goods(const Goods& goods);

// The goods as a JSON object with sorted keys.
Json goods_object(const Goods& goods);

}  // namespace vorlen::trade
