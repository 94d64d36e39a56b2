// The game's fixed tables as the snapshot shows them: the 48 catalogue
// things, the workshop recipes, the flock and celebration kinds, the goods
// with the names people read, the market list with its day prices, and the
// era names.
//
// They are constant data shared by every thread without locking. The village
// rules read the same tables; this file holds them until the village
// component takes them over, so the snapshot never shows an invented list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/version.h"
#include "core/rpc/views_village.h"

namespace vorlen::rpc {

// The catalogue, in its order (the order of every listing).
std::span<const Thing> catalog_entries();
// The thing whose id is exactly `id`, or null.
const Thing* thing_by_name(std::string_view id);

std::span<const Recipe> recipe_catalogue();
std::span<const Flock> flock_kinds();
std::span<const FestivalKind> festival_kinds();

// The era names, era 1 first.
inline constexpr std::string_view kEraNames[] = {"Vorlen", "Village", "Town", "Port", "Realm"};
// The landmarks that open eras 2 to 5, in that order.
inline constexpr std::string_view kEraLandmarks[] = {"meeting_hall", "market_square", "lighthouse",
                                                     "castle_keep"};

struct Material {
  std::string_view id;
  std::string_view shown;
};
// The 17 goods with the names people read.
std::span<const Material> materials();

struct MarketGood {
  std::string_view id;
  double base_price;
};
// The 15 goods with a market price, in the market's order.
std::span<const MarketGood> market_goods();

// A good's market price on day `day` (days since 1970-01-01 UTC), or none for
// a good without a base price. Two decimals at most; it moves smoothly
// between knots four days apart.
std::optional<double> market_price(std::string_view good, std::int64_t day);
// A value in [-1, 1), fixed for its three arguments.
double price_noise(std::string_view good, std::string_view key, std::int64_t index);
// Whole days since 1970-01-01 UTC by the system clock; 0 before that.
std::int64_t unix_day();

// The program's version as the interface shows it.
inline constexpr std::string_view kAppVersion = kProgramVersion;

}  // namespace vorlen::rpc
