// The widget record: its keys from a snapshot, and the route's local rule.
#include "core/bridge/widget.h"

#include <gtest/gtest.h>

#include "tests/bridge/bridge_fixture.h"
#include "tests/fakes/ws_client.h"

namespace vorlen::widget {
namespace {

Json snapshot() {
  return Json::parse(R"({
    "current_vorlen": 2,
    "vorlens": [{"id": 1, "name": "Elsewhere"}, {"id": 2, "name": "Brackenford"}],
    "agents": [
      {"vorlen_id": 2, "slug": "mayor", "is_mayor": true, "state": "working", "activity": "planning"},
      {"vorlen_id": 2, "slug": "scout", "is_mayor": false, "state": "waiting_on_you", "activity": ""},
      {"vorlen_id": 2, "slug": "smith", "is_mayor": false, "state": "thinking", "activity": "x"},
      {"vorlen_id": 1, "slug": "far", "is_mayor": true, "state": "working", "activity": ""}
    ],
    "petitions": [
      {"agent": null, "kind": "budget", "ask": "more money please"},
      {"agent": "scout", "kind": "web", "ask": "may I?"}
    ]
  })");
}

TEST(WidgetRecord, FromASnapshot) {
  Json r = widget_record(snapshot(), 7.5, 5.0, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(json_text(r),
            R"({"agents":[{"activity":"planning","mayor":true,"slug":"mayor","state":"working"},)"
            R"({"activity":"","mayor":false,"slug":"scout","state":"waiting_on_you"},)"
            R"({"activity":"x","mayor":false,"slug":"smith","state":"thinking"}],)"
            R"("at":"2024-05-01T10:00:00+00:00","budget":5.0,)"
            R"("first_petition":{"agent":null,"ask":"more money please","kind":"budget"},)"
            R"("left":0.0,"petitions":2,"spent":7.5,"village":"Brackenford","working":2})");
}

TEST(WidgetRecord, DefaultsForMissingFields) {
  Json s = Json::parse(R"({"current_vorlen": 9, "vorlens": [{"id": 2, "name": "B"}]})");
  Json r = widget_record(s, 1.0, std::nan(""), "t");
  EXPECT_EQ(r["village"], "Dunmir");
  EXPECT_EQ(r["agents"], Json::array());
  EXPECT_EQ(r["petitions"], 0);
  EXPECT_TRUE(r["first_petition"].is_null());
  EXPECT_TRUE(r["budget"].is_null());
  EXPECT_TRUE(r["left"].is_null());
  EXPECT_EQ(widget_record(Json(5), 0, 0, "t")["village"], "Dunmir");
}

TEST(ClipChars, CountsCharactersNotBytes) {
  std::string a120(120, 'a');
  EXPECT_EQ(clip_chars(a120, 120), a120);
  EXPECT_EQ(clip_chars(a120 + "b", 120), a120 + " \u2026");
  std::string e121;
  for (int i = 0; i < 121; ++i) e121 += "\xc3\xa9";
  EXPECT_EQ(clip_chars(e121, 120), e121.substr(0, 240) + " \u2026");
}

TEST(Rfc3339Utc, FractionOnlyWhenThereIsOne) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1714557600)};
  EXPECT_EQ(rfc3339_utc(t), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(t + milliseconds(250)), "2024-05-01T10:00:00.250+00:00");
  EXPECT_EQ(rfc3339_utc(t + microseconds(5)), "2024-05-01T10:00:00.000005+00:00");
  EXPECT_EQ(rfc3339_utc(t + nanoseconds(7)), "2024-05-01T10:00:00.000000007+00:00");
}

TEST(WidgetRoute, LocalRequestsOnly) {
  auto core = testing::make_core(testing::bridge_temp("widget"));
  bridge::BridgeOptions o;
  o.bind_host = "127.0.0.1";
  auto b = bridge::start_bridge(core, 0, bridge::UiSource::folder("/nonexistent"), std::nullopt, o);
  ASSERT_TRUE(b.ok()) << b.error().render();
  std::uint16_t port = (*b)->port();

  auto local = fakes::http_request(port, "GET", "/widget.json?x=1");
  ASSERT_TRUE(local);
  ASSERT_EQ(local->status, 200) << local->body;
  EXPECT_EQ(local->header("Content-Type"), "application/json");
  EXPECT_EQ(local->header("Cache-Control"), "no-store");
  Json r = Json::parse(local->body);
  for (const char* k : {"agents", "at", "budget", "first_petition", "left", "petitions", "spent",
                        "village", "working"}) {
    EXPECT_TRUE(r.contains(k)) << k;
  }
  EXPECT_EQ(r.size(), 9u);

  struct Case {
    const char* what;
    fakes::WsHeaders headers;
    std::optional<std::string> host;
  } refused[] = {
      {"relayed", {{"cf-connecting-ip", ""}}, std::nullopt},
      {"no host", {}, std::string("")},
      {"capital host", {}, std::string("LOCALHOST:7777")},
      {"null origin", {{"Origin", "null"}}, std::nullopt},
  };
  for (const Case& c : refused) {
    auto r = fakes::http_request(port, "GET", "/widget.json", c.headers, c.host);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 404) << c.what;
    EXPECT_EQ(r->body, "") << c.what;
  }
}

}  // namespace
}  // namespace vorlen::widget
