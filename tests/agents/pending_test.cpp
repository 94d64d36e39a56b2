// The human's messages between `say` and their turn, and an agent's
// between `send` and its turn: kept in the store before the sender is
// answered, taken out in the transaction that stores them in
// the chat, handed over again at start in their order, and dropped when a
// worker would drop them anyway. A "stop" here is what a stop does to the
// memory: the workers end and their inboxes go with them.
#include "core/agents/pending.h"

#include <gtest/gtest.h>

#include "core/agents/routing.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "engine_fixture.h"

namespace vorlen::agents::testing {
namespace {

// An engine whose workers take nothing until `restart`, as if every turn
// were slower than the stop that comes.
struct Held : Engine {
  std::int64_t ada = 0;

  Held() : Engine("daily_budget = 5.0\n", false) {
    hold();
    ada = add_agent("ada");
    must(start_agent_workers(*state));
  }

  void hold() {
    state->set_worker_body([](std::shared_ptr<CoreState>, std::int64_t, InboxReceiver inbox,
                              CancelToken cancel) { inbox.wait_senders_gone(cancel); });
  }

  // The stop (every inbox and what it held is gone), then the start: the
  // real workers, and what was kept handed over again.
  void restart() {
    state->clear_agent_slots();
    must(start_turn_engine(*state));
  }

  std::int64_t kept() { return value<std::int64_t>("SELECT count(*) FROM pending_says"); }

  // The human's messages in the agent's chat, in the order they were stored.
  std::vector<std::string> said_to(std::int64_t agent) {
    std::vector<std::string> out;
    for (const auto& m : messages_of(agent)) {
      if (m.role == "user" && m.kind == "human") out.push_back(m.text);
    }
    return out;
  }

  // Waits until nothing is kept and no turn runs.
  void settle() {
    wait_until([&] { return kept() == 0 && state->running_turns.lock()->empty(); });
  }
};

TEST(PendingSays, AnsweredMessagesOutliveTheStopAndArriveOnceInTheirOrder) {
  Held h;
  for (int i = 1; i <= 6; ++i) {
    std::string text = (i % 3 == 0 ? "@ada note " : "note ") + std::to_string(i);
    must(say(*h.state, std::nullopt, text, {}));
  }
  EXPECT_EQ(h.kept(), 6);
  EXPECT_TRUE(h.said_to(h.mayor).empty());

  h.restart();
  h.wait_until([&] { return h.said_to(h.mayor).size() == 4 && h.said_to(h.ada).size() == 2; });
  h.settle();
  EXPECT_EQ(h.said_to(h.mayor), (std::vector<std::string>{"note 1", "note 2", "note 4", "note 5"}));
  EXPECT_EQ(h.said_to(h.ada), (std::vector<std::string>{"note 3", "note 6"}));

  // Stored messages are not kept: a second start brings nothing twice.
  h.restart();
  h.settle();
  EXPECT_EQ(h.said_to(h.mayor).size(), 4u);
  EXPECT_EQ(h.said_to(h.ada).size(), 2u);
}

// An agent's one-way message was answered "Delivered" as soon as it was
// handed over: it is kept with what it carries, in its place among the
// human's, and arrives once after a stop.
TEST(PendingSays, AnAgentsSendOutlivesTheStopLikeASay) {
  Held h;
  must(say(*h.state, h.ada, "first", {}));
  InboxMessage sent;
  sent.origin = MessageOrigin::agent("mayor", h.mayor);
  sent.chain = {h.mayor};
  sent.read_mark = "@mayor (mail)";
  sent.text = "from the mayor";
  sent.stop_epoch = h.state->stop_epoch();
  EXPECT_TRUE(must(hand_over_sent(*h.state, h.ada, std::move(sent))));
  must(say(*h.state, h.ada, "third", {}));
  EXPECT_EQ(h.kept(), 3);
  EXPECT_EQ(h.value<std::string>("SELECT origin || ' ' || chain || ' ' || read_mark FROM "
                                 "pending_says WHERE text='from the mayor'"),
            "agent:" + std::to_string(h.mayor) + ":mayor [" + std::to_string(h.mayor) +
                "] @mayor (mail)");

  auto arrived = [&] {
    std::vector<std::string> out;
    for (const auto& m : h.messages_of(h.ada)) {
      if (m.role == "user") out.push_back(m.kind + ":" + m.peer.value_or("") + ":" + m.text);
    }
    return out;
  };
  const std::vector<std::string> once = {"human::first", "from:mayor:from the mayor",
                                         "human::third"};
  h.restart();
  h.wait_until([&] { return arrived().size() >= once.size(); });
  h.settle();
  EXPECT_EQ(arrived(), once);
  h.restart();
  h.settle();
  EXPECT_EQ(arrived(), once);

  // To an agent without a worker nothing is kept.
  InboxMessage lost;
  lost.origin = MessageOrigin::agent("mayor", h.mayor);
  lost.text = "nobody home";
  lost.stop_epoch = h.state->stop_epoch();
  EXPECT_FALSE(must(hand_over_sent(*h.state, 999, std::move(lost))));
  EXPECT_EQ(h.kept(), 0);
}

TEST(PendingSays, ABacklogWaitsInTheStoreAndTheInboxStaysShort) {
  Held h;
  auto queued = [&] { return h.state->agent_slots.lock()->at(h.mayor).inbox.size(); };
  std::vector<std::string> said;
  for (int i = 0; i < 100; ++i) {
    said.push_back("note " + std::to_string(1000 + i));
    must(say(*h.state, std::nullopt, said.back(), {}));
  }
  EXPECT_EQ(queued(), kQueuedSays);
  EXPECT_EQ(h.kept(), 100);

  // Working while more arrive: every message once, in the order said.
  providers::set_rehearsal_pacing({std::chrono::milliseconds(2), {}});
  h.restart();
  std::size_t longest = 0;
  for (int i = 0; i < 100; ++i) {
    said.push_back("note " + std::to_string(2000 + i));
    must(say(*h.state, std::nullopt, said.back(), {}));
    longest = std::max(longest, queued());
  }
  EXPECT_LE(longest, kQueuedSays);
  h.wait_until([&] { return h.said_to(h.mayor).size() >= said.size(); });
  h.settle();
  EXPECT_EQ(h.said_to(h.mayor), said);
  EXPECT_EQ(h.said_to(h.mayor).size(), 200u);
}

TEST(PendingSays, TheRowGoesInTheTransactionThatStoresTheMessage) {
  Held h;
  h.restart();
  // Letting go of the row fails: the message must then not be in the chat
  // either, or the next start would store it a second time.
  h.sql(
      "CREATE TRIGGER keep_it BEFORE DELETE ON pending_says BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END;");
  must(say(*h.state, std::nullopt, "hello", {}));
  h.wait_until([&] {
    return h.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'") == 1;
  });
  EXPECT_TRUE(h.said_to(h.mayor).empty());
  EXPECT_EQ(h.kept(), 1);

  h.sql("DROP TRIGGER keep_it;");
  h.restart();
  h.wait_until([&] { return !h.said_to(h.mayor).empty(); });
  h.settle();
  EXPECT_EQ(h.said_to(h.mayor), (std::vector<std::string>{"hello"}));
}

TEST(PendingSays, WhatIsDroppedOnPurposeIsNotKept) {
  struct Case {
    std::string name;
    // Runs between the say to ada and the restart.
    std::function<void(Held&)> then;
  };
  std::vector<Case> cases = {
      {"STOP ALL", [](Held& h) { stop_all(*h.state); }},
      {"a cottage taken off the map",
       [](Held& h) { h.sql("UPDATE agents SET placed=0 WHERE id=" + std::to_string(h.ada)); }},
      {"an agent removed",
       [](Held& h) {
         h.sql("UPDATE agents SET removed_at='2024-01-01T00:00:00+00:00' WHERE id=" +
               std::to_string(h.ada));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    must(say(*h.state, h.ada, "for ada", {}));
    EXPECT_EQ(h.kept(), 1);
    c.then(h);
    h.restart();
    h.wait_until([&] { return h.kept() == 0; });
    h.settle();
    EXPECT_TRUE(h.said_to(h.ada).empty());
  }
}

TEST(PendingSays, ASayThatFailsLeavesNothingKept) {
  Held h;
  // Refused before anything is kept.
  EXPECT_FALSE(say(*h.state, 999, "nobody", {}).ok());
  h.sql("UPDATE agents SET placed=0 WHERE id=" + std::to_string(h.ada));
  EXPECT_FALSE(say(*h.state, h.ada, "unplaced", {}).ok());
  // Refused after it was kept: the third prompt to the Mayor brings a seed,
  // and sowing it fails.
  VillageServices v;
  v.sow_grain_patch = [](CoreState&, std::int64_t) -> Status { return Error("no field"); };
  set_village_services(v);
  must(say(*h.state, std::nullopt, "one", {}));
  must(say(*h.state, std::nullopt, "two", {}));
  auto third = say(*h.state, std::nullopt, "three", {});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().render(), "no field");
  EXPECT_EQ(h.kept(), 2);
}

TEST(PendingSays, AMessageHeldByTheHaltIsKeptBackOnce) {
  Held h;
  must(say(*h.state, std::nullopt, "later", {}));
  h.state->halted.store(true);
  h.restart();
  h.wait_until([&] { return h.kept() == 0; });
  EXPECT_EQ(h.said_to(h.mayor), (std::vector<std::string>{"later"}));
  EXPECT_EQ(h.value<std::int64_t>("SELECT count(*) FROM paused_work WHERE text='later'"), 1);

  // The next start has nothing of it to hand over again.
  h.restart();
  EXPECT_EQ(h.said_to(h.mayor), (std::vector<std::string>{"later"}));
  EXPECT_EQ(h.value<std::int64_t>("SELECT count(*) FROM paused_work"), 1);
}

}  // namespace
}  // namespace vorlen::agents::testing
