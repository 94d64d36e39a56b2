// The core state's accessors over an in-memory database holding only the
// tables they read, and its agent slots with a stand-in worker body.
#include "core/state/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace vorlen {
namespace {

using namespace std::chrono_literals;
constexpr auto kNever = 10s;

db::Connection memory_db(const char* schema) {
  auto c = db::Connection::open_memory();
  EXPECT_TRUE(c.ok());
  Status s = c->exec(schema);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().render());
  return std::move(c).value();
}

constexpr const char* kTables =
    "CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE vorlens(id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE petitions(id INTEGER PRIMARY KEY, agent_id INTEGER, status TEXT);";

// A core state whose workers hand every message they take to the test.
struct Fixture {
  std::shared_ptr<CoreState> state;
  std::pair<Sender<std::pair<std::int64_t, InboxMessage>>,
            Receiver<std::pair<std::int64_t, InboxMessage>>>
      taken = channel<std::pair<std::int64_t, InboxMessage>>();

  explicit Fixture(const char* schema = kTables, bool with_body = true) {
    state = CoreState::create(memory_db(schema), CoreStateInit{});
    if (with_body) {
      state->set_worker_body([out = taken.first](std::shared_ptr<CoreState>, std::int64_t id,
                                                 InboxReceiver inbox, CancelToken cancel) {
        for (;;) {
          auto m = inbox.recv(cancel);
          if (!m.ok()) return;
          out.send({id, m.take()});
        }
      });
    }
  }
  ~Fixture() { state->clear_agent_slots(); }

  void sql(const std::string& text) {
    auto db = state->lock_db();
    Status s = db->exec(text);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().render());
  }
  std::optional<std::pair<std::int64_t, InboxMessage>> next_taken(
      std::chrono::milliseconds wait = kNever) {
    auto r = taken.second.recv_for(wait);
    if (!r.ok()) return std::nullopt;
    return r.take();
  }
  WorkerHandle worker_of(std::int64_t id) {
    auto slots = state->agent_slots.lock();
    return slots->at(id).worker;
  }
};

TEST(CoreState, CurrentVorlenIdReadsTheEntryElseTheFirstSettlementElseOne) {
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {"+7", 7},
      {"-3", -3},
      {"42", 42},
      {"99", 99},  // need not name a settlement that exists
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 2},  // overflow
      {" 7", 2},
      {"7 ", 2},
      {"7a", 2},
      {"+", 2},
      {"-", 2},
      {"", 2},
      {"+-7", 2},
      {"0x10", 2},
      {std::nullopt, 2},
  };
  for (const auto& [entry, want] : cases) {
    SCOPED_TRACE(entry.value_or("(no entry)"));
    Fixture f;
    f.sql("INSERT INTO vorlens(id, name) VALUES (5, 'b'), (2, 'a');");
    if (entry) {
      auto db = f.state->lock_db();
      ASSERT_TRUE(
          db->execute("INSERT INTO kv(key, value) VALUES ('current_vorlen', ?)", {*entry}).ok());
    }
    EXPECT_EQ(f.state->current_vorlen_id(), want);
  }
}

TEST(CoreState, CurrentVorlenIdFallsBackToOne) {
  Fixture empty;
  EXPECT_EQ(empty.state->current_vorlen_id(), 1) << "no entry, no settlement";
  Fixture no_tables("");
  EXPECT_EQ(no_tables.state->current_vorlen_id(), 1) << "reads fail";
  Fixture only_settlements(
      "CREATE TABLE vorlens(id INTEGER PRIMARY KEY);"
      "INSERT INTO vorlens(id) VALUES (9);");
  EXPECT_EQ(only_settlements.state->current_vorlen_id(), 9) << "kv missing";
}

TEST(CoreState, RestingState) {
  Fixture f;
  f.sql(
      "INSERT INTO petitions(agent_id, status) VALUES (1, 'open'), (2, 'answered'),"
      " (2, 'denied');");
  EXPECT_EQ(f.state->resting_state(1), AgentState::waiting_on_you);
  EXPECT_EQ(f.state->resting_state(2), AgentState::at_rest);
  EXPECT_EQ(f.state->resting_state(3), AgentState::at_rest);
  f.state->halted = true;
  EXPECT_EQ(f.state->resting_state(1), AgentState::halted);

  Fixture broken("");
  EXPECT_EQ(broken.state->resting_state(1), AgentState::at_rest) << "a failed count";
}

TEST(CoreState, BusyMeansThinkingOrWorking) {
  Fixture f;
  const std::pair<std::int64_t, AgentState> states[] = {
      {1, AgentState::at_rest}, {2, AgentState::thinking},       {3, AgentState::working},
      {4, AgentState::halted},  {5, AgentState::waiting_on_you},
  };
  for (const auto& [id, st] : states) {
    f.state->start_agent_worker(id);
    f.state->agent_slots.lock()->at(id).state = st;
  }
  EXPECT_EQ(f.state->busy_count(), 2u);
  for (const auto& [id, st] : states) EXPECT_EQ(f.state->agent_busy(id), is_busy(st)) << id;
  EXPECT_FALSE(f.state->agent_busy(99)) << "no slot";
}

TEST(CoreState, StartingAWorkerAgainReplacesTheSlot) {
  Fixture f;
  f.state->start_agent_worker(7);
  WorkerHandle first = f.worker_of(7);
  {
    auto slots = f.state->agent_slots.lock();
    slots->at(7).activity = "reading";
    slots->at(7).state = AgentState::working;
  }
  f.state->halted = true;
  f.state->start_agent_worker(7);
  {
    auto slots = f.state->agent_slots.lock();
    ASSERT_EQ(slots->size(), 1u);
    EXPECT_EQ(slots->at(7).activity, "");
    EXPECT_EQ(slots->at(7).state, AgentState::halted);
    EXPECT_FALSE(slots->at(7).worker.token().same_as(first.token()));
  }
  // The old worker was not cancelled: its inbox closed, so it ends by itself.
  EXPECT_TRUE(first.wait_finished(kNever));
  EXPECT_FALSE(first.token().cancelled());

  f.state->halted = false;
  f.state->start_agent_worker(8);
  EXPECT_EQ(f.state->agent_slots.lock()->at(8).state, AgentState::at_rest);
}

TEST(CoreState, MessagesReachTheWorkerInOrder) {
  Fixture f;
  f.state->start_agent_worker(3);
  for (int i = 0; i < 5; ++i) {
    InboxMessage m;
    m.text = "m" + std::to_string(i);
    f.state->deliver_to_cottage(3, std::move(m));
  }
  for (int i = 0; i < 5; ++i) {
    auto got = f.next_taken();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 3);
    EXPECT_EQ(got->second.text, "m" + std::to_string(i));
  }
}

TEST(CoreState, AnEmptyCottageRefusesAWaitingSender) {
  Fixture f;
  auto [reply, answer] = oneshot<InboxReply>();
  InboxMessage m;
  m.reply.emplace(std::move(reply));
  f.state->deliver_to_cottage(42, std::move(m));
  auto r = answer.recv_for(kNever);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r.value().ok());
  EXPECT_EQ(r.value().error().render(), "that cottage is empty");

  // Without a reply channel the message just goes.
  f.state->deliver_to_cottage(42, InboxMessage{});
}

TEST(CoreState, ClearingTheSlotsCancelsEveryWorker) {
  Fixture f;
  f.state->start_agent_worker(1);
  f.state->start_agent_worker(2);
  WorkerHandle a = f.worker_of(1), b = f.worker_of(2);
  f.state->clear_agent_slots();
  EXPECT_TRUE(f.state->agent_slots.lock()->empty());
  EXPECT_TRUE(a.token().cancelled());
  EXPECT_TRUE(a.wait_finished(kNever));
  EXPECT_TRUE(b.wait_finished(kNever));

  auto [reply, answer] = oneshot<InboxReply>();
  InboxMessage m;
  m.reply.emplace(std::move(reply));
  f.state->deliver_to_cottage(1, std::move(m));
  auto r = answer.recv_for(kNever);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().error().render(), "that cottage is empty");
}

TEST(CoreState, AWorkerThatEndedRefusesLaterMessages) {
  Fixture f(kTables, false);
  f.state->set_worker_body(
      [](std::shared_ptr<CoreState>, std::int64_t, InboxReceiver, CancelToken) {});
  f.state->start_agent_worker(4);
  ASSERT_TRUE(f.worker_of(4).wait_finished(kNever));
  auto [reply, answer] = oneshot<InboxReply>();
  InboxMessage m;
  m.reply.emplace(std::move(reply));
  f.state->deliver_to_cottage(4, std::move(m));
  auto r = answer.recv_for(kNever);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().error().render(), "that cottage is empty");
}

TEST(CoreState, WithoutAWorkerBodyTheWorkerWaitsUntilItsInboxCloses) {
  Fixture f(kTables, false);
  f.state->start_agent_worker(1);
  WorkerHandle w = f.worker_of(1);
  EXPECT_FALSE(w.wait_finished(5ms));
  f.state->start_agent_worker(1);  // replaces the slot: the old inbox closes
  EXPECT_TRUE(w.wait_finished(kNever));
}

TEST(CoreState, PetitionAnswerGoesToTheWaiterFirst) {
  Fixture f;
  f.state->start_agent_worker(5);
  auto [tx, rx] = oneshot<std::string>();
  f.state->petition_waiters.lock()->emplace(11, std::move(tx));
  EXPECT_EQ(f.state->answer_waiting_turn(11, "approved"), std::nullopt);
  auto got = rx.recv_for(kNever);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "approved");
  EXPECT_TRUE(f.state->petition_waiters.lock()->empty());
  EXPECT_FALSE(f.next_taken(20ms)) << "the inbox got nothing";
}

// With no turn to take it, the answer comes back for the caller to keep
// and hand to the agent (core/petitions/).
TEST(CoreState, PetitionAnswerComesBackWhenTheWaiterGaveUpOrThereIsNone) {
  Fixture f;
  f.state->start_agent_worker(5);
  {
    auto [tx, rx] = oneshot<std::string>();
    f.state->petition_waiters.lock()->emplace(11, std::move(tx));
  }  // the waiting task has gone
  EXPECT_EQ(f.state->answer_waiting_turn(11, "use the blue one"), "use the blue one");
  EXPECT_TRUE(f.state->petition_waiters.lock()->empty());
  EXPECT_EQ(f.state->answer_waiting_turn(12, "no"), "no");
  EXPECT_FALSE(f.next_taken(20ms)) << "the inbox got nothing";
}

TEST(CoreState, EventsReachReceiversThatSubscribedBeforeThem) {
  Fixture f;
  f.state->emit_event(Event{OrderedJson{{"type", "settings"}}});  // nobody listens: lost
  auto r = f.state->subscribe_events();
  f.state->emit_event(Event{OrderedJson{{"type", "agents"}}});
  f.state->emit_event(Event{OrderedJson{{"type", "budget"}, {"today", 1.5}}});
  EXPECT_EQ(r.recv().take().type(), "agents");
  Event budget = r.recv().take();
  EXPECT_EQ(budget.type(), "budget");
  EXPECT_EQ(json_text(budget.json), R"({"type":"budget","today":1.5})");

  for (int i = 0; i < 4096 + 10; ++i) f.state->emit_event(Event{OrderedJson{{"type", "stream"}}});
  EXPECT_EQ(r.recv().lagged(), 10u);
}

// The text of a long reply goes out again with every piece; the channel
// holds such events within its weight, not 4,096 of them. A receiver that
// keeps up misses none; one that fell behind is told what it missed.
TEST(CoreState, TheEventChannelHoldsLongTextsWithinItsWeight) {
  Fixture f;
  auto slow = f.state->subscribe_events();
  auto fast = f.state->subscribe_events();
  const std::size_t piece = 1024 * 1024;
  const int sent = 200;  // 200 MB of text in all
  for (int i = 0; i < sent; ++i) {
    f.state->emit_event(Event{OrderedJson{{"type", "stream"}, {"text", std::string(piece, 'a')}}});
    auto got = fast.recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().json["text"].get_ref<const std::string&>().size(), piece);
  }
  auto r = slow.recv();
  ASSERT_TRUE(r.lagged());
  const auto kept = sent - static_cast<int>(*r.lagged());
  EXPECT_GE(kept, 8);
  EXPECT_LE(static_cast<std::size_t>(kept) * piece, kEventBytes + piece);
  for (int i = 0; i < kept; ++i) ASSERT_TRUE(slow.recv().ok());
  EXPECT_EQ(slow.try_recv().end(), RecvEnd::timed_out);

  // Small events are bounded by their count alone, as before.
  EXPECT_LT(event_weight(Event{OrderedJson{{"type", "agents"}}}), 64u);
}

TEST(CoreState, BootIdIsSixteenLowerHexDigits) {
  std::string a = new_boot_id(), b = new_boot_id();
  ASSERT_EQ(a.size(), 16u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_NE(a, b);
  Fixture f;
  EXPECT_EQ(f.state->boot_id.size(), 16u);
  auto given = CoreState::create(memory_db(""), CoreStateInit{.boot_id = "00112233aabbccdd"});
  EXPECT_EQ(given->boot_id, "00112233aabbccdd");
}

TEST(CoreState, TheStateLivesWhileAWorkerHoldsIt) {
  std::weak_ptr<CoreState> weak;
  WorkerHandle w;
  {
    Fixture f;
    f.state->start_agent_worker(1);
    w = f.worker_of(1);
    weak = f.state;
  }  // the fixture cleared the slots, cancelling the worker
  EXPECT_TRUE(w.wait_finished(kNever));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vorlen
