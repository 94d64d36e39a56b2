// The rehearsal errand across agents, offline and end to end through the
// turn engine: the human asks the Mayor for a post, the Mayor has the
// news-watcher gather facts (filed in the library for one lumber), the
// typewriter writes the post, and the Mayor answers with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/agents/routing.h"
#include "core/agents/worker.h"
#include "core/providers/providers.h"
#include "core/tools/install.h"
#include "core/tools/marks.h"
#include "core/vorlen/seed.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {
namespace {

using testing_support::ToolsFixture;

class OfflineErrand : public ToolsFixture {
 protected:
  void SetUp() override {
    ::setenv("VORLEN_STARTERS", "1", 1);
    ::setenv("VORLEN_STARTER_MODEL", "rehearsal", 1);
    ToolsFixture::SetUp();
    providers::set_rehearsal_pacing({std::chrono::milliseconds(0), nullptr});
    agents::install_turn_engine(core());
    install_tools();
    seed::StarterSources sources;
    sources.probe_limit = std::chrono::milliseconds(1);
    Status seeded = seed::seed_first_vorlen(core(), sources);
    ASSERT_TRUE(seeded.ok()) << seeded.error().render();
    Status started = agents::start_agent_workers(core());
    ASSERT_TRUE(started.ok()) << started.error().render();
  }
  void TearDown() override {
    ToolsFixture::TearDown();
    ::unsetenv("VORLEN_STARTERS");
    ::unsetenv("VORLEN_STARTER_MODEL");
  }
  // Sends the request to the Mayor and waits for the Mayor's last answer.
  bool run_errand(EventReceiver& rx, std::int64_t mayor, std::vector<Event>* seen = nullptr) {
    auto routed =
        agents::say(core(), std::nullopt, "Write a 200-word post about the Bevy engine", {});
    EXPECT_TRUE(routed.ok()) << routed.error().render();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = rx.recv_until(deadline);
      if (!got) {
        if (got.lagged()) continue;
        return false;
      }
      Event e = got.take();
      bool done = false;
      if (e.type() == "chat" && e.json.at("agent_id") == mayor) {
        for (const auto& item : e.json.at("items")) {
          done = done || (item.at("kind") == "text" &&
                          item.at("text").get<std::string>().starts_with("Here is your post"));
        }
      }
      if (seen) seen->push_back(std::move(e));
      if (done) return true;
    }
    return false;
  }
  std::int64_t id_of(const std::string& slug) {
    return number("SELECT id FROM agents WHERE slug=?", {slug});
  }
};

TEST_F(OfflineErrand, APostTravelsThroughTheVillage) {
  std::int64_t mayor = id_of("mayor");
  std::int64_t watcher = id_of("news-watcher");
  std::int64_t typewriter = id_of("typewriter");
  std::int64_t v = number("SELECT vorlen_id FROM agents WHERE id=?", {mayor});
  const std::string lumber =
      "SELECT COALESCE((SELECT amount FROM stock WHERE vorlen_id=? AND resource='lumber'),0)";
  std::int64_t lumber_before = number(lumber, {v});
  EventReceiver rx = core().subscribe_events();

  std::vector<Event> seen;
  ASSERT_TRUE(run_errand(rx, mayor, &seen)) << "the Mayor never answered with the post";
  std::vector<db::ChatItem> mayor_items;
  std::optional<std::string> answer;
  for (const Event& e : seen) {
    if (e.type() != "chat" || e.json.at("agent_id") != mayor) continue;
    for (const auto& item : e.json.at("items")) {
      db::ChatItem c;
      c.kind = item.at("kind");
      c.text = item.at("text");
      if (!item.at("peer").is_null()) c.peer = item.at("peer").get<std::string>();
      if (c.kind == "text" && c.text.starts_with("Here is your post")) answer = c.text;
      mayor_items.push_back(std::move(c));
    }
  }
  ASSERT_TRUE(answer) << "the Mayor never answered with the post";
  EXPECT_TRUE(answer->starts_with(
      "Here is your post, drafted by @typewriter from @news-watcher's notes (the facts are filed "
      "in the library):\n\n"));
  EXPECT_NE(answer->find("Bevy"), std::string::npos);

  // The ribbons of both errands, in order.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> ribbons;
  for (const Event& e : seen) {
    if (e.type() != "ribbon") continue;
    ribbons.emplace_back(e.json.at("from"), e.json.at("to"), e.json.at("kind"));
  }
  using R = std::tuple<std::int64_t, std::int64_t, std::string>;
  EXPECT_EQ(ribbons, (std::vector<R>{R{mayor, watcher, "ask"}, R{watcher, mayor, "reply"},
                                     R{mayor, typewriter, "ask"}, R{typewriter, mayor, "reply"}}));

  // The Mayor's chat shows both questions and both answers.
  std::vector<std::pair<std::string, std::string>> exchanges;
  for (const db::ChatItem& item : mayor_items) {
    if (item.kind == "to" || item.kind == "from")
      exchanges.emplace_back(item.kind, item.peer.value_or(""));
  }
  EXPECT_EQ(exchanges, (std::vector<std::pair<std::string, std::string>>{{"to", "news-watcher"},
                                                                         {"from", "news-watcher"},
                                                                         {"to", "typewriter"},
                                                                         {"from", "typewriter"}}));

  // The facts are in the library, once, and earned their lumber.
  EXPECT_EQ(number("SELECT COUNT(*) FROM library WHERE vorlen_id=?", {v}), 1);
  EXPECT_EQ(text("SELECT title FROM library"), "Facts: Bevy engine");
  EXPECT_EQ(text("SELECT author FROM library"), "news-watcher");
  EXPECT_EQ(text("SELECT tags FROM library"), "bevy engine, facts");
  EXPECT_EQ(number(lumber, {v}), lumber_before + 1);
  EXPECT_GE(number("SELECT COUNT(*) FROM milestones WHERE label='note filed'"), 1);
  // The typewriter noted its errand before writing.
  EXPECT_EQ(text("SELECT body FROM notes WHERE agent_id=?", {typewriter}),
            "Drafting a 200-word post on Bevy engine.");
}

TEST_F(OfflineErrand, AMarkedRequestKeepsItsMarkThroughTheErrand) {
  std::int64_t mayor = id_of("mayor");
  std::int64_t watcher = id_of("news-watcher");
  std::int64_t typewriter = id_of("typewriter");
  // The Mayor's notes came from a connected service, so its turns start
  // marked; everything the errand carries or writes down keeps the mark.
  set_kv(notes_read_key(mayor), "gmail");
  EventReceiver rx = core().subscribe_events();
  ASSERT_TRUE(run_errand(rx, mayor));
  EXPECT_EQ(kv(turn_read_key(mayor)), "gmail");
  EXPECT_EQ(kv(turn_read_key(watcher)), "@mayor (gmail)");
  EXPECT_EQ(kv(turn_read_key(typewriter)), "@mayor (gmail)");
  std::int64_t note = number("SELECT id FROM library");
  EXPECT_EQ(kv(library_read_key(note)), "@mayor (gmail)");
  EXPECT_EQ(kv(notes_read_key(typewriter)), "@mayor (gmail)");
}

TEST_F(OfflineErrand, AnUnmarkedErrandMarksNobody) {
  std::int64_t mayor = id_of("mayor");
  EventReceiver rx = core().subscribe_events();
  ASSERT_TRUE(run_errand(rx, mayor));
  for (const char* slug : {"mayor", "news-watcher", "typewriter"}) {
    EXPECT_EQ(kv(turn_read_key(id_of(slug))).value_or(""), "") << slug;
  }
  EXPECT_FALSE(kv(library_read_key(number("SELECT id FROM library"))));
}

}  // namespace
}  // namespace vorlen::tools
