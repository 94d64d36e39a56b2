// Routing the human's message: who receives it, the texts of its refusals,
// the prompt count for the village, and a message no worker would take.
#include "core/agents/routing.h"

#include <gtest/gtest.h>

#include "core/agents/pending.h"
#include "core/agents/states.h"
#include "core/agents/village_hooks.h"
#include "core/db/kv.h"
#include "engine_fixture.h"

namespace vorlen::agents::testing {
namespace {

// An engine whose workers hand every message to the test instead of running it.
struct Routing : Engine {
  std::pair<Sender<std::pair<std::int64_t, InboxMessage>>,
            Receiver<std::pair<std::int64_t, InboxMessage>>>
      taken = channel<std::pair<std::int64_t, InboxMessage>>();
  std::int64_t ada = 0;
  std::int64_t far = 0;  // an agent of another settlement

  Routing() : Engine("daily_budget = 5.0\n", false) {
    state->set_worker_body([out = taken.first](std::shared_ptr<CoreState>, std::int64_t id,
                                               InboxReceiver inbox, CancelToken cancel) {
      for (;;) {
        auto m = inbox.recv(cancel);
        if (!m.ok()) return;
        (void)out.send({id, m.take()});
      }
    });
    {
      auto db = state->lock_db();
      std::int64_t north = must(db::insert_vorlen(*db, "North", 5, 5));
      must(db::insert_agent(*db, north, "mayor", "r", "p", "rehearsal", {}, true));
      far = must(db::insert_agent(*db, north, "ada", "r", "p", "rehearsal", {}, false));
    }
    ada = add_agent("ada");
    must(start_agent_workers(*state));
  }

  std::pair<std::int64_t, std::string> next() {
    auto got = taken.second.recv_for(kPatience);
    if (!got.ok()) return {0, "(nothing)"};
    return {got.value().first, got.value().second.text};
  }
  std::int64_t prompts() {
    return value<std::int64_t>(
        "SELECT COALESCE(SUM(amount),0) FROM stock WHERE resource='prompt' AND vorlen_id=1");
  }
};

TEST(Routing, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {" \t\n ", "say something"},
      {"@", "nobody called @ lives here"},
      {"@ghost hi", "nobody called @ghost lives here"},
      {"@@ghost hi", "nobody called @@ghost lives here"},
      {"@ada", "say something after the name"},
      {"@ada  \n", "say something after the name"},
      {"@ghost", "nobody called @ghost lives here"},
  };
  Routing r;
  for (const auto& c : cases) {
    auto got = route_human_message(*r.state, std::nullopt, c.text, {});
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().render(), c.error) << c.text;
  }
  EXPECT_EQ(r.prompts(), 0);
  EXPECT_FALSE(r.taken.second.try_recv());
}

TEST(Routing, WhoGetsTheMessage) {
  Routing r;
  struct Case {
    std::optional<std::int64_t> agent_id;
    std::string text;
    std::int64_t target;
    std::string delivered;
    std::int64_t prompts_after;
  };
  std::vector<Case> cases = {
      {std::nullopt, "  hello  ", r.mayor, "hello", 1},
      {r.mayor, "again", r.mayor, "again", 2},
      {r.ada, "just you", r.ada, "just you", 2},
      {r.mayor, "@ADA\thello there", r.ada, "hello there", 2},
      {std::nullopt, "@@ada two at signs", r.ada, "two at signs", 2},
      {std::nullopt, "@north/ada far away", r.far, "far away", 2},
      {std::nullopt, "mail me @ada later", r.mayor, "mail me @ada later", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(must(route_human_message(*r.state, c.agent_id, c.text, {})), c.target);
    auto [to, text] = r.next();
    EXPECT_EQ(to, c.target);
    EXPECT_EQ(text, c.delivered);
    EXPECT_EQ(r.prompts(), c.prompts_after);
  }
}

TEST(Routing, AMessageNoWorkerWouldTakeFailsAndChangesNothing) {
  Routing r;
  stop_all(*r.state);
  r.sql("UPDATE agents SET placed=0 WHERE id=" + std::to_string(r.ada));
  auto unplaced = route_human_message(*r.state, r.ada, "hi", {});
  ASSERT_FALSE(unplaced.ok());
  EXPECT_EQ(unplaced.error().render(),
            "this agent's cottage hasn't been placed in the village yet; place it first");
  auto nobody = route_human_message(*r.state, 999, "hi", {});
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().render(), "that cottage is empty");
  EXPECT_TRUE(r.state->stopped.load());
  EXPECT_FALSE(r.taken.second.try_recv());

  // The Mayor's own cottage: nothing is counted either.
  r.sql("UPDATE agents SET placed=0 WHERE id=" + std::to_string(r.mayor));
  EXPECT_FALSE(route_human_message(*r.state, std::nullopt, "hi", {}).ok());
  EXPECT_EQ(r.prompts(), 0);
}

// A page sends a message again with its key after its connection dropped
// mid-request, after a reload or from a second tab: it is delivered once,
// and each sending is answered with the agent it went to.
TEST(Routing, AMessageWithAKeyIsDeliveredOnce) {
  Routing r;
  EXPECT_EQ(must(route_human_message(*r.state, r.ada, "once only", {}, "k-1")), r.ada);
  // Kept in one transaction: the message waits in the store beside its key.
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM pending_says WHERE text='once only'"), 1);
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key='said_key:k-1'"), 1);
  // Sent again, also after the first was taken, and with blanks around it.
  EXPECT_EQ(r.next(), std::make_pair(r.ada, std::string("once only")));
  EXPECT_EQ(must(route_human_message(*r.state, r.ada, "once only", {}, "k-1")), r.ada);
  EXPECT_EQ(must(route_human_message(*r.state, r.ada, " once only\n", {}, "k-1")), r.ada);
  EXPECT_FALSE(r.taken.second.try_recv());
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM pending_says WHERE text='once only'"), 1);
  // Another key, or none, is another message.
  EXPECT_EQ(must(route_human_message(*r.state, r.ada, "once only", {}, "k-2")), r.ada);
  EXPECT_EQ(r.next().second, "once only");
  must(route_human_message(*r.state, r.ada, "no key", {}));
  must(route_human_message(*r.state, r.ada, "no key", {}));
  EXPECT_EQ(r.next().second, "no key");
  EXPECT_EQ(r.next().second, "no key");
  // Keys older than 30 days go when a new one is kept.
  r.sql("UPDATE kv SET value='2 1000' WHERE key='said_key:k-1'");
  must(route_human_message(*r.state, r.ada, "later", {}, "k-3"));
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key LIKE 'said_key:%'"), 2);
}

// A key stands for one message. Used again for another agent, another text
// or other files it is refused, and the second message is neither answered
// as delivered nor kept; an empty text is refused as every empty text is.
TEST(Routing, AKeyUsedForAnotherMessageIsRefused) {
  Routing r;
  const std::string first = "first message, to the Mayor";
  EXPECT_EQ(must(route_human_message(*r.state, std::nullopt, first, {}, "k1")), r.mayor);
  EXPECT_EQ(r.next(), std::make_pair(r.mayor, first));
  const std::string reused = "that key was already used for another message";
  ChatServices chat;
  chat.message_with_attachments = [](CoreState&, std::int64_t, const std::string& text,
                                     const std::vector<std::int64_t>&) -> Result<std::string> {
    return text + " [a file]";
  };
  set_chat_services(chat);
  struct Case {
    std::string what;
    std::optional<std::int64_t> agent_id;
    std::string text;
    std::vector<std::int64_t> attachments;
    std::string error;
  };
  std::vector<Case> cases = {
      {"another agent and text", r.ada, "second, a different text", {}, reused},
      {"another agent", r.ada, first, {}, reused},
      {"the Mayor named, where none was", r.mayor, first, {}, reused},
      {"another text", std::nullopt, "first message, to the mayor", {}, reused},
      {"a mention of another agent", std::nullopt, "@ada " + first, {}, reused},
      {"a file added", std::nullopt, first, {4}, reused},
      {"an empty text", std::nullopt, " \n ", {}, "say something"},
      {"an empty text to another agent", r.ada, "", {}, "say something"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = route_human_message(*r.state, c.agent_id, c.text, c.attachments, "k1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().render(), c.error);
  }
  EXPECT_FALSE(r.taken.second.try_recv());
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM pending_says WHERE agent_id=?", {r.ada}),
            0);
  EXPECT_EQ(r.prompts(), 1);

  // Where two requests pass the first look together, the one that keeps
  // its message second still finds the key taken by another message.
  auto late = hand_over_said_once(*r.state, r.ada, "second, a different text", "k1",
                                  db::request_digest({"late"}), std::nullopt, {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().render(), reused);
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM pending_says WHERE agent_id=?", {r.ada}),
            0);

  // The first message sent again still answers its agent, and nothing more arrives.
  EXPECT_EQ(must(route_human_message(*r.state, std::nullopt, first, {}, "k1")), r.mayor);
  EXPECT_FALSE(r.taken.second.try_recv());
  EXPECT_EQ(r.prompts(), 1);
}

// A page that lost a `say`'s answer, or was left while it went, asks by the
// message's key whether it arrived: the check stores, delivers and counts
// nothing, answers the agent the message went to once it is kept, and
// refuses what a `say` with the key would refuse.
TEST(Routing, ACheckByKeyStoresNothing) {
  Routing r;
  const Json absent = {{"kept", false}};
  EXPECT_EQ(must(say(*r.state, r.ada, "count the sheep", {}, "k-1", true)), absent);
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM pending_says"), 0);
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key LIKE 'said_key:%'"), 0);
  EXPECT_FALSE(r.taken.second.try_recv());

  must(say(*r.state, std::nullopt, "count the sheep", {}, "k-1"));
  EXPECT_EQ(r.next(), std::make_pair(r.mayor, std::string("count the sheep")));
  const Json kept = {{"agent_id", r.mayor}, {"kept", true}};
  // Also once its row has gone with the turn that took it.
  r.sql("DELETE FROM pending_says");
  EXPECT_EQ(must(say(*r.state, std::nullopt, " count the sheep\n", {}, "k-1", true)), kept);
  EXPECT_EQ(must(say(*r.state, std::nullopt, "count the goats", {}, "k-2", true)), absent);

  struct Case {
    std::string what;
    std::optional<std::int64_t> agent_id;
    std::string text;
    std::string key;
    std::string error;
  };
  std::vector<Case> cases = {
      {"the key of another message", r.ada, "count the sheep", "k-1",
       "that key was already used for another message"},
      {"no key", std::nullopt, "count the sheep", "", "a check needs the message's key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = say(*r.state, c.agent_id, c.text, {}, c.key, true);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().render(), c.error);
  }
  EXPECT_FALSE(say(*r.state, std::nullopt, "count the sheep", {}, "k\"1", true).ok());
  EXPECT_FALSE(r.taken.second.try_recv());
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM pending_says"), 0);
  EXPECT_EQ(r.prompts(), 1);
}

TEST(Routing, ARefusedMessageLetsItsKeyGo) {
  Routing r;
  r.sql("UPDATE agents SET placed=0 WHERE id=" + std::to_string(r.ada));
  EXPECT_FALSE(route_human_message(*r.state, r.ada, "hi", {}, "k-1").ok());
  EXPECT_EQ(r.value<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key LIKE 'said_key:%'"), 0);
  r.sql("UPDATE agents SET placed=1 WHERE id=" + std::to_string(r.ada));
  // Tried again once the cottage stands, it goes.
  EXPECT_EQ(must(route_human_message(*r.state, r.ada, "hi", {}, "k-1")), r.ada);
  EXPECT_EQ(r.next().second, "hi");

  for (std::string bad :
       {std::string(65, 'a'), std::string("a b"), std::string("k\"1"), std::string("é")}) {
    auto got = route_human_message(*r.state, r.ada, "hi", {}, bad);
    ASSERT_FALSE(got.ok()) << bad;
  }
  EXPECT_FALSE(r.taken.second.try_recv());
}

TEST(Routing, ASuccessfulMessageLiftsTheStop) {
  Routing r;
  stop_all(*r.state);
  must(route_human_message(*r.state, std::nullopt, "go on", {}));
  EXPECT_FALSE(r.state->stopped.load());
  auto seen = r.events_until(
      [](const Event& e) { return e.type() == "run" && e.json["stopped"] == false; });
  EXPECT_EQ(r.next().second, "go on");
  EXPECT_EQ(r.taken.second.try_recv().has_value(), false);
}

TEST(Routing, AttachmentsAreNeverDroppedSilently) {
  Routing r;
  auto got = route_human_message(*r.state, std::nullopt, "see file", {4});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().render(), "attached files can't be read in this build yet");
  ChatServices chat;
  chat.message_with_attachments = [](CoreState&, std::int64_t, const std::string& text,
                                     const std::vector<std::int64_t>& ids) -> Result<std::string> {
    return text + " [file " + std::to_string(ids.at(0)) + "]";
  };
  set_chat_services(chat);
  must(route_human_message(*r.state, std::nullopt, "see file", {4}));
  EXPECT_EQ(r.next().second, "see file [file 4]");
}

TEST(Routing, EveryThirdPromptToTheMayorBringsASeed) {
  Routing r;
  std::vector<std::int64_t> sown;
  VillageServices v;
  v.sow_grain_patch = [&sown](CoreState&, std::int64_t vorlen) {
    sown.push_back(vorlen);
    return ok_status();
  };
  set_village_services(v);
  for (int i = 0; i < 3; ++i) must(count_mayor_prompt(*r.state, r.vorlen));
  EXPECT_EQ(r.value<std::int64_t>("SELECT amount FROM stock WHERE resource='seed_grain'"), 1);
  EXPECT_EQ(r.value<std::int64_t>("SELECT prompts FROM day_counts"), 3);
  EXPECT_EQ(sown, (std::vector<std::int64_t>{r.vorlen}));
}

TEST(Routing, APlacedFlagThatCannotBeReadCountsAsPlaced) {
  Routing r;
  EXPECT_TRUE(agent_placed(*r.state, 12345));
  r.sql("UPDATE agents SET placed=0 WHERE id=" + std::to_string(r.ada));
  EXPECT_FALSE(agent_placed(*r.state, r.ada));
}

}  // namespace
}  // namespace vorlen::agents::testing
