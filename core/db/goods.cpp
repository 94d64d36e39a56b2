// Goods as people read them: each good's display name and the phrases that
// the chat's earned entries and the village's notices are made of.
#include "core/db/goods.h"

#include <utility>

namespace vorlen::db {

namespace {

// Goods whose display name differs from their stored name; every other
// name, known or not, is shown as it is stored.
constexpr std::pair<std::string_view, std::string_view> kDisplayNames[] = {
    {"lumber", "logs"},
    {"seed_grain", "seeds"},
    {"plank", "planks"},
    {"cut_stone", "cut stone"},
    {"egg", "eggs"},
    {"feather", "feathers"},
    {"smoked_fish", "smoked fish"},
};

}  // namespace

std::string_view good_display_name(std::string_view name) {
  for (const auto& [stored, shown] : kDisplayNames) {
    if (stored == name) return shown;
  }
  return name;
}

std::vector<std::string> goods_phrases(const Goods& goods) {
  std::vector<std::string> phrases;
  phrases.reserve(goods.size());
  for (const auto& [name, amount] : goods) {
    std::string phrase = std::to_string(amount);
    phrase += ' ';
    phrase += good_display_name(name);
    phrases.push_back(std::move(phrase));
  }
  return phrases;
}

}  // namespace vorlen::db
