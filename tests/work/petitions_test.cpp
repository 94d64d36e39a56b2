// Raising petitions: the record tied to the running turn, the "petitions"
// event, and the phone notice with its titles, cut body, group and quiet
// hours.
#include "core/work/petitions.h"

#include <gtest/gtest.h>

#include "../agents/engine_fixture.h"
#include "core/base/text.h"

namespace vorlen::work {
namespace {

using agents::testing::Engine;
using agents::testing::kPatience;
using agents::testing::must;

TEST(PetitionNotice, Titles) {
  struct Case {
    std::string kind;
    OrderedJson detail;
    std::string title;
  };
  std::vector<Case> cases = {
      {"fault", OrderedJson::object(), "ADA hit a fault"},
      {"Fault", OrderedJson::object(), "ADA needs you"},
      {"budget", OrderedJson::object(), "Budget reached: everyone has stopped"},
      {"sandbox", OrderedJson::object(), "ADA wants to go beyond the sandbox"},
      {"question", OrderedJson::object(), "A question from ADA"},
      {"objection", OrderedJson::object(), "ADA objects"},
      {"new_agent", OrderedJson::object(), "ADA proposes a new cottage"},
      {"web_after_read", OrderedJson{{"read", "mail"}},
       "ADA wants to go online after reading mail"},
      {"web_after_read", OrderedJson::object(), "ADA wants to go online after reading a service"},
      {"connector_write", OrderedJson{{"connector", 3}}, "ADA wants to write to a service"},
      {"connector_write", OrderedJson{{"connector", "github"}}, "ADA wants to write to github"},
      {"merge", OrderedJson::object(), "ADA needs you"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(petition_notice_title(c.kind, "ADA", c.detail), c.title) << c.kind;
  }
}

TEST(PetitionNotice, BodyTagAndGroup) {
  db::Petition p;
  p.id = 12;
  p.vorlen_id = 3;
  p.kind = "budget";
  p.ask = std::string(200, 'a');
  PhoneNotice village = petition_notice(p, std::nullopt);
  EXPECT_EQ(village.title, "Budget reached: everyone has stopped");
  EXPECT_EQ(village.body, std::string(170, 'a') + " \xE2\x80\xA6");
  EXPECT_EQ(village.tag, "petition-12");
  EXPECT_EQ(village.group, "village-3");
  EXPECT_EQ(village.url, "/?panel=petitions");
  p.agent = "ada";
  p.kind = "question";
  PhoneNotice task = petition_notice(p, 44);
  EXPECT_EQ(task.title, "A question from ADA");
  EXPECT_EQ(task.group, "task-44");
}

struct Phones : Engine {
  Receiver<PhoneNotice> sent;
  explicit Phones(const std::string& settings = "daily_budget = 5.0\n")
      : Engine(settings), sent(install()) {
    sql("INSERT INTO devices(name, token_hash, created_at, push_endpoint, push_p256dh, push_auth) "
        "VALUES('phone', 'h', 'x', 'https://push.invalid/1', 'k', 'a')");
  }
  ~Phones() { set_push_sender({}); }
  static Receiver<PhoneNotice> install() {
    auto [tx, rx] = channel<PhoneNotice>();
    set_push_sender([tx](const std::shared_ptr<CoreState>&,
                         const std::vector<db::PushSubscription>& devices, const PhoneNotice& n) {
      if (devices.size() == 1) (void)tx.send(n);
    });
    return std::move(rx);
  }
};

TEST(RaisePetition, TiesThePetitionToTheRunningTurnAndTellsEveryone) {
  Phones e;
  e.state->running_turns.lock()->emplace(e.mayor, RunningTurn{7, 8});
  auto p = must(
      raise_petition(*e.state, e.vorlen, e.mayor, "question", "Which one?", OrderedJson{{"a", 1}}));
  EXPECT_EQ(p.status, "open");
  EXPECT_EQ(p.agent, std::optional<std::string>("mayor"));
  EXPECT_EQ(e.value<std::int64_t>("SELECT task_id FROM petitions"), 7);
  EXPECT_EQ(e.value<std::int64_t>("SELECT turn_id FROM petitions"), 8);
  auto seen = e.events_until([](const Event& ev) { return ev.type() == "petitions"; });
  EXPECT_EQ(seen.back().json["open"].size(), 1u);
  auto notice = e.sent.recv_for(kPatience);
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice.value().title, "A question from MAYOR");
  EXPECT_EQ(notice.value().group, "task-7");
}

TEST(RaisePetition, TheBudgetPetitionHasNoTask) {
  Phones e;
  auto p = must(
      raise_petition(*e.state, e.vorlen, std::nullopt, "budget", "More?", OrderedJson::object()));
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE task_id IS NULL"), 1);
  auto notice = e.sent.recv_for(kPatience);
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice.value().group, "village-" + std::to_string(e.vorlen));
  EXPECT_EQ(notice.value().tag, "petition-" + std::to_string(p.id));
}

TEST(RaisePetition, QuietHoursKeepThePhonesQuiet) {
  Phones e("daily_budget = 5.0\n[phone]\nquiet_hours = \"22-7\"\n");
  db::Petition p;
  p.id = 1;
  p.vorlen_id = e.vorlen;
  p.kind = "fault";
  p.ask = "broken";
  notify_phones(*e.state, p, 23);
  p.id = 2;
  notify_phones(*e.state, p, 7);
  auto notice = e.sent.recv_for(kPatience);
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice.value().title, "The dunmir hit a fault");
  EXPECT_EQ(notice.value().tag, "petition-2");
  // Only the 07:00 notice went out.
  EXPECT_FALSE(e.sent.try_recv());
}

TEST(RaisePetition, NoPhoneNoNoticeAndNoError) {
  Phones e;
  e.sql("UPDATE devices SET revoked_at='x'");
  must(raise_petition(*e.state, e.vorlen, e.mayor, "question", "?", OrderedJson::object()));
  e.sql("UPDATE devices SET revoked_at=NULL");
  db::Petition p;
  p.id = 99;
  p.vorlen_id = e.vorlen;
  p.kind = "question";
  notify_phones(*e.state, p, 12);
  // The one notice that arrives is the one sent after the phone came back.
  auto notice = e.sent.recv_for(kPatience);
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice.value().tag, "petition-99");
}

}  // namespace
}  // namespace vorlen::work
