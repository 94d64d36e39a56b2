// The device view and the widget's agent entries.
#include "core/phone/device_view.h"

#include <gtest/gtest.h>

namespace vorlen::phone {
namespace {

TEST(DeviceView, ShowsSevenKeysInOrder) {
  db::Device d{.id = 7,
               .name = "Pixel",
               .created_at = "2024-01-02T03:04:05+01:00",
               .last_seen = std::nullopt,
               .push = true,
               .passkey = false,
               .passkey_setup = true};
  EXPECT_EQ(json_text(device_view(d)),
            R"({"id":7,"name":"Pixel","created_at":"2024-01-02T03:04:05+01:00","last_seen":null,)"
            R"("push":true,"passkey":false,"passkey_setup":true})");
}

TEST(StrictJsonEqual, KeepsTypesApart) {
  struct Case {
    Json a, b;
    bool equal;
  } cases[] = {
      {2, 2, true},
      {2, 2u, true},
      {-1, 18446744073709551615u, false},
      {2, 2.0, false},
      {2, "2", false},
      {2.5, 2.5, true},
      {Json::array({1, 2}), Json::array({1, 2.0}), false},
      {Json{{"a", 1}}, Json{{"a", 1}}, true},
      {nullptr, nullptr, true},
      {nullptr, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(strict_json_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(WidgetAgentEntries, FiltersBySettlementAndCopiesFourKeys) {
  Json agents = Json::parse(R"([
    {"vorlen_id":2,"slug":"mayor","state":"working","activity":"planning","is_mayor":true},
    {"vorlen_id":2.0,"slug":"float"},
    {"vorlen_id":"2","slug":"text"},
    {"vorlen_id":1,"slug":"elsewhere"},
    {"vorlen_id":2,"slug":"bare"},
    7
  ])");
  auto entries = widget_agent_entries(agents, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json_text(entries[0]),
            R"({"activity":"planning","mayor":true,"slug":"mayor","state":"working"})");
  EXPECT_EQ(json_text(entries[1]), R"({"activity":null,"mayor":null,"slug":"bare","state":null})");
  EXPECT_TRUE(widget_agent_entries(Json::array(), 2).empty());
  EXPECT_TRUE(widget_agent_entries(Json::object(), 2).empty());
  EXPECT_TRUE(widget_agent_entries(agents, 9).empty());
}

}  // namespace
}  // namespace vorlen::phone
