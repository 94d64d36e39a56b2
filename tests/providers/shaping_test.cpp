// The preparation of a conversation for the API clients: the picture window
// in both variants and the merging of neighbouring messages of one role.
#include "core/providers/shaping.h"

#include <gtest/gtest.h>

#include "tests/base/numbered.h"

using namespace vorlen;
using namespace vorlen::providers;

namespace {

Block text(std::string t) { return Block::Text{std::move(t)}; }
Block picture(std::string name, std::string type = "image/jpeg") {
  return Block::Image{"/nowhere/" + name, std::move(type), std::move(name)};
}
Block result(std::string id) {
  return Block::ToolResult{id, "read_file", "out " + id, false, std::nullopt};
}
ProviderMessage user(std::vector<Block> b) { return {"user", std::move(b)}; }
ProviderMessage assistant(std::vector<Block> b) { return {"assistant", std::move(b)}; }

TEST(Shaping, OnlyTheNewestTwentyPicturesStayPictures) {
  // 21 pictures over several messages, with other blocks between them.
  std::vector<ProviderMessage> conv;
  for (int i = 0; i < 7; ++i) {
    conv.push_back(user({text("look"), picture("p" + std::to_string(3 * i) + ".jpg"),
                         picture("p" + std::to_string(3 * i + 1) + ".pdf", "application/pdf"),
                         picture("p" + std::to_string(3 * i + 2) + ".jpg")}));
    conv.push_back(assistant({text("seen")}));
  }
  auto positions = recent_picture_positions(conv);
  EXPECT_EQ(positions.size(), 20u);
  EXPECT_FALSE(positions.contains({0, 1}));  // the oldest
  EXPECT_TRUE(positions.contains({0, 2}));
  EXPECT_TRUE(positions.contains({12, 3}));

  for (auto variant : {PictureVariant::Anthropic, PictureVariant::OpenAiCompatible}) {
    auto kept = keep_recent_pictures(conv, variant);
    ASSERT_EQ(kept.size(), conv.size());
    for (std::size_t m = 0; m < conv.size(); ++m) {
      EXPECT_EQ(kept[m].role, conv[m].role);
      ASSERT_EQ(kept[m].blocks.size(), conv[m].blocks.size());
    }
    EXPECT_EQ(kept[0].blocks[1], text("[p0.jpg was shown earlier in this chat]"));
    EXPECT_EQ(kept[0].blocks[2],
              variant == PictureVariant::Anthropic
                  ? picture("p1.pdf", "application/pdf")
                  : text("[a scanned PDF, p1.pdf, was attached, but this model can't read it]"));
    EXPECT_EQ(kept[0].blocks[3], picture("p2.jpg"));
    EXPECT_EQ(kept[0].blocks[0], text("look"));
  }
}

TEST(Shaping, AnOldPdfIsShownEarlierInBothVariantsAndPdfMatchesExactly) {
  std::vector<ProviderMessage> conv{user({picture("old.pdf", "application/pdf")})};
  for (int i = 0; i < 20; ++i) {
    conv.push_back(user({picture(vorlen::test_support::numbered("n", i) + ".jpg")}));
  }
  conv.push_back(user({picture("odd.pdf", "Application/PDF")}));
  for (auto variant : {PictureVariant::Anthropic, PictureVariant::OpenAiCompatible}) {
    auto kept = keep_recent_pictures(conv, variant);
    EXPECT_EQ(kept[0].blocks[0], text("[old.pdf was shown earlier in this chat]"));
    EXPECT_EQ(kept.back().blocks[0],
              picture("odd.pdf", "Application/PDF"));  // not exactly a PDF type
  }
  std::vector<ProviderMessage> none{user({text("hi")}), assistant({text("hello")})};
  EXPECT_TRUE(recent_picture_positions(none).empty());
  EXPECT_EQ(keep_recent_pictures(none, PictureVariant::Anthropic), none);
}

TEST(Shaping, NeighboursOfOneRoleMergeWithToolResultsFirst) {
  struct Case {
    const char* name;
    std::vector<ProviderMessage> in;
    std::vector<ProviderMessage> want;
  } cases[] = {
      {"empty", {}, {}},
      {"single message unchanged",
       {user({text("a"), result("1")})},
       {user({text("a"), result("1")})}},
      {"text then result",
       {user({text("A")}), user({result("R")})},
       {user({result("R"), text("A")})}},
      {"user user assistant user",
       {user({text("a")}), user({text("b")}), assistant({text("c")}), user({text("d")})},
       {user({text("a"), text("b")}), assistant({text("c")}), user({text("d")})}},
      {"three in a row keep group order",
       {user({text("a"), result("1")}), user({result("2"), text("b")}), user({result("3")})},
       {user({result("1"), result("2"), result("3"), text("a"), text("b")})}},
      {"roles compared exactly",
       {user({text("a")}), {"User", {text("b")}}},
       {user({text("a")}), {"User", {text("b")}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_same_role(c.in), c.want) << c.name;
}

}  // namespace
