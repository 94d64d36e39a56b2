// Goods as people read them: display names and the phrases of earned entries.
#include "core/db/goods.h"

#include <gtest/gtest.h>

#include "core/db/records.h"

using namespace vorlen::db;

namespace {

TEST(Goods, PhrasesUseDisplayNamesInNameOrder) {
  struct Case {
    Goods goods;
    std::vector<std::string> phrases;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"lumber", 3}, {"egg", 2}}, {"2 eggs", "3 logs"}},
      {{{"seed_grain", 1}, {"plank", 4}, {"cut_stone", 2}}, {"2 cut stone", "4 planks", "1 seeds"}},
      {{{"feather", 5}, {"smoked_fish", 1}}, {"5 feathers", "1 smoked fish"}},
      // Names that keep their own, and names nobody knows, stay as stored.
      {{{"hay", 7}, {"bread", 1}, {"barrel", 2}}, {"2 barrel", "1 bread", "7 hay"}},
      {{{"wool", -1}, {"Lumber", 1}}, {"1 Lumber", "-1 wool"}},
  };
  for (const Case& c : cases) EXPECT_EQ(goods_phrases(c.goods), c.phrases);
}

TEST(Goods, EarnedEntryJoinsThePhrases) {
  ChatItem item = earned_entry(41, {{"lumber", 3}, {"egg", 2}}, "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(item.id, "earned:41");
  EXPECT_EQ(item.kind, "earned");
  EXPECT_EQ(item.text, "2 eggs \u00b7 3 logs");
  EXPECT_EQ(item.at, "2025-01-02T03:04:05+00:00");
  EXPECT_FALSE(item.peer.has_value());
  EXPECT_FALSE(item.is_error);
}

}  // namespace
