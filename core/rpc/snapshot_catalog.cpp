// The game's fixed tables; see snapshot_catalog.h.
#include "core/rpc/snapshot_catalog.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

namespace vorlen::rpc {

namespace {

using K = Kind;
constexpr std::nullopt_t none = std::nullopt;

// The tables keep an entry to a line or two, as they were laid out.
// clang-format off
const std::vector<Thing>& catalog() {
  static const std::vector<Thing> things = {
      {"mayors_cottage", "Mayor's Cottage", 1, K::starter, {},
       "Houses the Mayor and the village's project board.", none, 1, 0, none},
      {"library", "Library", 1, K::starter, {},
       "Keeps the village's notes. Every note filed brings in a log.", none, 1, 0, none},
      {"coppice", "Coppice", 1, K::starter, {},
       "Managed woodland: the woodcutter fells a tree every 10 finished turns for 4 logs, and it "
       "regrows from the stump.",
       none, 1, 0, none},
      {"grain_patch", "Grain Patch", 1, K::starter, {},
       "Three crop spaces, each growing the crop you choose: wheat (2 after 6 finished turns), "
       "meadow grass (3 hay after 6) or flax (2 after 8). Seeds are planted, harvested and "
       "replanted on their own.",
       none, 1, 0, none},
      {"quarry", "Quarry", 1, K::building, {{"hay", 12}, {"lumber", 3}},
       "A hillside stone yard: 1 stone every 3 finished turns.", none, 1, 0, none},
      {"carpenters_bench", "Carpenter's Bench", 1, K::building, {{"hay", 20}, {"lumber", 6}},
       "Saws a log into 2 planks, and makes barrels, benches and carts.", none, 1, 0, none},
      {"flour_mill", "Flour Mill", 1, K::building, {{"hay", 18}, {"lumber", 6}},
       "A little windmill: mills 2 wheat into flour.", none, 1, 0, none},
      {"meeting_hall", "Meeting Hall", 1, K::landmark,
       {{"hay", 270}, {"plank", 12}, {"stone", 10}, {"flour", 6}},
       "The village's first communal meal. Opens the Village era: animals, rope, cloth, the dock "
       "and trading with friends.",
       none, 1, 0, none},
      {"dock", "Dock", 2, K::building, {{"hay", 30}, {"plank", 4}},
       "A fish every 3 to 5 finished turns, 4 on average.", none, 1, 0, none},
      {"ropewalk", "Ropewalk", 2, K::building, {{"hay", 30}, {"plank", 4}},
       "Twists 4 hay into a rope.", none, 1, 0, none},
      {"henhouse", "Henhouse", 2, K::building, {{"hay", 35}, {"plank", 6}, {"rope", 2}},
       "Feed the hens a wheat; after 6 finished turns they lay 2 eggs and shed a feather.", none,
       1, 0, none},
      {"sheepfold", "Sheepfold", 2, K::building, {{"hay", 45}, {"plank", 8}, {"rope", 3}},
       "Feed the sheep 2 hay; after 6 finished turns they give a wool.", none, 1, 0, none},
      {"weavers_cottage", "Weaver's Cottage", 2, K::building,
       {{"hay", 35}, {"plank", 8}, {"rope", 2}},
       "Weaves 2 wool or 2 flax into cloth, and makes sails and quilts.", none, 1, 0, none},
      {"communal_oven", "Communal Oven", 2, K::building, {{"hay", 30}, {"plank", 4}, {"stone", 8}},
       "Bakes a flour and an egg into 2 bread.", none, 1, 0, none},
      {"stonemasons_shed", "Stonemason's Shed", 2, K::building,
       {{"hay", 30}, {"plank", 6}, {"stone", 8}}, "Dresses 2 stone into a cut stone.", none, 1, 0,
       none},
      {"fishing_net", "Fishing Net", 2, K::item, {{"rope", 6}, {"plank", 2}},
       "Every fourth catch at the dock brings an extra fish.", "ropewalk", 1, 0, none},
      {"market_square", "Market Square", 2, K::landmark,
       {{"hay", 650}, {"plank", 45}, {"cut_stone", 30}, {"bread", 20}, {"cloth", 12}},
       "Cloth awnings and baskets. Opens the Town era and carts to your other villages.", none, 1,
       0, none},
      {"inn", "Inn", 3, K::building,
       {{"hay", 80}, {"plank", 20}, {"cut_stone", 12}, {"cloth", 8}, {"bread", 8}},
       "A guest room and a visitors' book: visit friends who have an Inn too, and let them visit "
       "you.",
       none, 1, 0, none},
      {"smokehouse", "Smokehouse", 3, K::building, {{"hay", 40}, {"plank", 10}, {"cut_stone", 8}},
       "Smokes 2 fish over a log into 2 smoked fish.", none, 1, 0, none},
      {"barrel", "Barrel", 3, K::item, {{"plank", 4}, {"rope", 2}},
       "For boats, landmarks and celebrations.", "carpenters_bench", 0, 0, none},
      {"sail", "Sail", 3, K::item, {{"cloth", 6}, {"rope", 4}},
       "Patchwork canvas for sailing boats.", "weavers_cottage", 0, 0, none},
      {"boatyard", "Boatyard", 3, K::building,
       {{"hay", 80}, {"plank", 24}, {"cut_stone", 12}, {"rope", 8}},
       "Builds skiffs and sailing boats.", none, 1, 0, none},
      {"rowing_skiff", "Rowing Skiff", 3, K::item, {{"plank", 16}, {"rope", 4}, {"barrel", 1}},
       "Outings to nearby coves, every 10 finished turns, to find shells and views.", "boatyard",
       1, 0, none},
      {"marsh_garden", "Marsh Garden", 3, K::land, {{"plank", 28}, {"cut_stone", 16}, {"rope", 8}},
       "Boardwalks and raised beds through the reeds: 4 more building plots.", none, 1, 4, none},
      {"footbridge", "Footbridge", 3, K::land, {{"plank", 36}, {"cut_stone", 16}, {"rope", 12}},
       "A footbridge to the islet: 6 more building plots.", none, 1, 6, none},
      {"lighthouse", "Lighthouse", 3, K::landmark,
       {{"hay", 1800},
        {"plank", 300},
        {"cut_stone", 180},
        {"rope", 24},
        {"cloth", 40},
        {"barrel", 2}},
       "Its light welcomes travellers home. Opens the Port era and the harbour.", none, 1, 0,
       none},
      {"harbor", "Harbour", 4, K::building,
       {{"hay", 120}, {"plank", 80}, {"cut_stone", 50}, {"rope", 8}},
       "A sheltered basin with colourful moorings.", none, 1, 0, none},
      {"coastal_sailboat", "Coastal Sailboat", 4, K::item,
       {{"plank", 40}, {"rope", 12}, {"sail", 2}, {"barrel", 2}},
       "Voyages along the coast, every 10 finished turns, that bring home patterns and views.",
       "boatyard", 1, 0, none},
      {"pier_extension", "Pier Extension", 4, K::land,
       {{"plank", 64}, {"cut_stone", 18}, {"rope", 24}},
       "The village grows along the shore: 4 more building plots. Build as many as you like.",
       none, 0, 4, none},
      {"shell_garden", "Shell Garden", 4, K::building,
       {{"cut_stone", 16}, {"plank", 4}, {"cloth", 2}}, "Shows the shells your outings have found.",
       none, 1, 0, none},
      {"festival_green", "Festival Green", 4, K::building,
       {{"hay", 60}, {"plank", 20}, {"cloth", 12}, {"rope", 8}},
       "Bunting and picnic tables: hold gatherings and fairs.", none, 1, 0, none},
      {"tide_observatory", "Tide Observatory", 4, K::building,
       {{"plank", 30}, {"cut_stone", 24}, {"cloth", 8}},
       "A lookout over clouds, tides and stars, with a journal of the village's milestones.",
       none, 1, 0, none},
      {"castle_keep", "Castle Keep", 4, K::landmark,
       {{"hay", 1200},
        {"plank", 360},
        {"cut_stone", 300},
        {"cloth", 60},
        {"bread", 80},
        {"barrel", 4}},
       "A civic keep with archives, a bell and guest rooms. Opens the Realm era.", "harbor", 1, 0,
       none},
      {"founding_boat", "Founding Boat", 5, K::item,
       {{"plank", 60}, {"rope", 16}, {"sail", 3}, {"barrel", 4}},
       "Carries a founding hamper to one of your other villages.", "boatyard", 0, 0, none},
      {"village_charter", "Village Charter", 5, K::charter,
       {{"hay", 120}, {"bread", 24}, {"cloth", 12}, {"founding_boat", 1}},
       "Charters one of your other villages: it starts out with its Meeting Hall raised.", none,
       0, 0, none},
      {"communal_orchard", "Communal Orchard", 5, K::building,
       {{"hay", 50}, {"plank", 12}, {"rope", 6}},
       "A landscaped commons of fruit trees and picnic spots.", none, 1, 0, none},
      {"story_pavilion", "Story Pavilion", 5, K::building,
       {{"plank", 32}, {"cut_stone", 20}, {"cloth", 16}},
       "Shows the village's milestones, and hosts story evenings.", none, 1, 0, none},
      {"keepsake_quilt", "Keepsake Quilt", 5, K::item, {{"cloth", 12}, {"feather", 8}},
       "A quilt of the village's crests and memories.", "weavers_cottage", 0, 0, none},
      {"bench", "Bench", 1, K::decoration, {{"plank", 2}}, "Somewhere to sit by the square.",
       "carpenters_bench", 12, 0, none},
      {"lantern_post", "Lantern Post", 1, K::decoration, {{"plank", 1}, {"stone", 1}},
       "Lights the lanes at night.", none, 12, 0, none},
      {"grain_border", "Grain Border", 1, K::decoration, {{"wheat", 2}},
       "A border of planted grain along a path.", none, 12, 0, none},
      {"flower_wheelbarrow", "Flower Wheelbarrow", 2, K::decoration, {{"plank", 5}, {"rope", 1}},
       "A planter on a wheelbarrow, with seasonal flowers.", "carpenters_bench", 12, 0, none},
      {"stone_path", "Stone Path", 2, K::decoration, {{"cut_stone", 2}},
       "Paving stones between the cottages.", "stonemasons_shed", 12, 0, none},
      {"rope_fence", "Rope Fence", 2, K::decoration, {{"rope", 1}, {"plank", 1}},
       "Posts and rope around a garden.", none, 12, 0, none},
      {"bunting", "Bunting", 2, K::decoration, {{"cloth", 2}, {"rope", 1}},
       "Flags strung across the square.", none, 12, 0, none},
      {"feather_cushions", "Feather Cushions", 2, K::decoration, {{"feather", 4}},
       "Cushions for the benches.", none, 12, 0, none},
      {"village_banner", "Village Banner", 2, K::decoration, {{"cloth", 4}},
       "The village's banner on a pole. 4 cloth, or 40 coins.", none, 12, 0, 40},
      {"handcart", "Handcart", 3, K::decoration, {{"plank", 14}, {"cut_stone", 4}, {"rope", 6}},
       "A picnic, bookstall or flower-market cart.", "carpenters_bench", 4, 0, none},
  };
  return things;
}

const std::vector<Recipe>& recipes() {
  static const std::vector<Recipe> list = {
      {"plank", "Saw planks", "carpenters_bench", {{"lumber", 1}}, {{"plank", 2}}},
      {"cut_stone", "Dress stone", "stonemasons_shed", {{"stone", 2}}, {{"cut_stone", 1}}},
      {"flour", "Mill flour", "flour_mill", {{"wheat", 2}}, {{"flour", 1}}},
      {"rope", "Twist rope", "ropewalk", {{"hay", 4}}, {{"rope", 1}}},
      {"cloth", "Weave cloth", "weavers_cottage", {{"wool", 2}}, {{"cloth", 1}}},
      {"linen", "Weave linen", "weavers_cottage", {{"flax", 2}}, {{"cloth", 1}}},
      {"bread", "Bake bread", "communal_oven", {{"flour", 1}, {"egg", 1}}, {{"bread", 2}}},
      {"smoked_fish", "Smoke fish", "smokehouse", {{"fish", 2}, {"lumber", 1}},
       {{"smoked_fish", 2}}},
  };
  return list;
}

const std::vector<Flock>& flocks() {
  static const std::vector<Flock> list = {
      {"hens", "henhouse", {{"wheat", 1}}, 6, {{"egg", 2}, {"feather", 1}}},
      {"sheep", "sheepfold", {{"hay", 2}}, 6, {{"wool", 1}}},
  };
  return list;
}

const std::vector<FestivalKind>& festivals() {
  static const std::vector<FestivalKind> list = {
      {"gathering", "Village gathering", {{"bread", 6}, {"fish", 4}, {"cloth", 2}},
       {"festival_green"}},
      {"harbour_fair", "Harbour fair", {{"bread", 20}, {"fish", 12}, {"cloth", 6}, {"barrel", 2}},
       {"festival_green", "harbor"}},
  };
  return list;
}

constexpr Material kMaterials[] = {
    {"hay", "hay"},       {"lumber", "logs"},      {"stone", "stone"},
    {"seed_grain", "seeds"}, {"wheat", "wheat"},   {"flax", "flax"},
    {"fish", "fish"},     {"plank", "planks"},     {"cut_stone", "cut stone"},
    {"flour", "flour"},   {"rope", "rope"},        {"egg", "eggs"},
    {"feather", "feathers"}, {"wool", "wool"},     {"cloth", "cloth"},
    {"bread", "bread"},   {"smoked_fish", "smoked fish"},
};

constexpr MarketGood kMarket[] = {
    {"hay", 5.0},    {"lumber", 5.0}, {"stone", 5.0},    {"wheat", 5.0},  {"flax", 6.0},
    {"seed_grain", 8.0}, {"plank", 3.0}, {"cut_stone", 12.0}, {"flour", 12.0}, {"rope", 24.0},
    {"egg", 6.0},    {"feather", 4.0}, {"wool", 7.0},    {"cloth", 17.0}, {"bread", 11.0},
};
// clang-format on

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void fnv_bytes(std::uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
}

}  // namespace

std::span<const Thing> catalog_entries() { return catalog(); }

const Thing* thing_by_name(std::string_view id) {
  for (const Thing& t : catalog()) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::span<const Recipe> recipe_catalogue() { return recipes(); }
std::span<const Flock> flock_kinds() { return flocks(); }
std::span<const FestivalKind> festival_kinds() { return festivals(); }
std::span<const Material> materials() { return kMaterials; }
std::span<const MarketGood> market_goods() { return kMarket; }

double price_noise(std::string_view good, std::string_view key, std::int64_t index) {
  std::uint64_t h = kFnvOffset;
  fnv_bytes(h, good);
  fnv_bytes(h, ":");
  fnv_bytes(h, key);
  fnv_bytes(h, ":");
  auto u = static_cast<std::uint64_t>(index);
  for (int i = 0; i < 8; ++i) {
    h ^= (u >> (8 * i)) & 0xff;
    h *= kFnvPrime;
  }
  std::uint64_t z = h + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0;
}

std::optional<double> market_price(std::string_view good, std::int64_t day) {
  const MarketGood* found = nullptr;
  for (const MarketGood& m : kMarket) {
    if (m.id == good) found = &m;
  }
  if (!found) return std::nullopt;
  std::int64_t k = day >> 2;  // rounds down for negative days as well
  double f = static_cast<double>(day & 3) * 0.25;
  double a = price_noise(good, "knot", k);
  double b = price_noise(good, "knot", k + 1);
  double w = (1.0 - std::cos(f * std::numbers::pi)) * 0.5;
  double v = 1.0 + 0.09 * (a + (b - a) * w);
  v += 0.03 * price_noise(good, "day", day);
  return std::round(v * found->base_price * 100.0) / 100.0;
}

std::int64_t unix_day() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : secs / 86400;
}

}  // namespace vorlen::rpc
