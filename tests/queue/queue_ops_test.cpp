// The queue's operations: adding in one transaction with blank items
// skipped, the refusals and moves of editing and cancelling, the listing's
// ten newest finished items, and the items an earlier run left running.
//
// Unless a case is about the runner, the queue-running flag is set first, so
// that no runner takes the items while the case looks at them.
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/db/sessions.h"
#include "tests/queue/queue_fixture.h"

namespace vorlen::queue::testing {
namespace {

struct HeldQueue : QueueEngine {
  HeldQueue() : QueueEngine(false) { state->queue_running.store(true); }
  ~HeldQueue() { state->queue_running.store(false); }

  double position(std::int64_t id) {
    return value<double>("SELECT position FROM queue WHERE id=?", {id});
  }
};

TEST(QueueAdd, TrimsSkipsBlanksAndPlacesAfterTheLargestPosition) {
  HeldQueue q;
  std::int64_t ada = q.add_agent("ada");
  auto ids = q.add(R"([{"text":"  "},{"text":" first "},{"text":"second","agent_id":)" +
                   std::to_string(ada) + "}]");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(q.position(ids[0]), 1.0);
  EXPECT_EQ(q.position(ids[1]), 2.0);
  EXPECT_EQ(q.value<std::int64_t>("SELECT agent_id FROM queue WHERE id=?", {ids[0]}), q.mayor);
  EXPECT_EQ(q.value<std::int64_t>("SELECT agent_id FROM queue WHERE id=?", {ids[1]}), ada);
  EXPECT_EQ(q.shown(), "first:waiting second:waiting");

  // Rows of every status count for the next place.
  q.sql("UPDATE queue SET status='done' WHERE id=" + std::to_string(ids[1]));
  auto more = q.add(R"([{"text":"third"}])");
  EXPECT_EQ(q.position(more.at(0)), 3.0);

  EXPECT_EQ(json_text(q.ok(R"({"op":"queue_add","items":[{"text":" \n\t"}]})")), R"({"ids":[]})");
}

TEST(QueueAdd, AFailedInsertQueuesNothing) {
  HeldQueue q;
  q.sql(
      "CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON queue WHEN NEW.text='boom' "
      "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  EXPECT_EQ(q.error(R"({"op":"queue_add","items":[{"text":"one"},{"text":"boom"}]})"),
            "the disk is full");
  EXPECT_EQ(q.value<std::int64_t>("SELECT COUNT(*) FROM queue"), 0);

  // The retry without the failing item queues each message once.
  EXPECT_EQ(q.add(R"([{"text":"one"}])").size(), 1u);
  EXPECT_EQ(q.shown(), "one:waiting");
}

// A phone that sends its held texts again (its answer lost, or the page
// reloaded in the middle of the send) queues each text once: an item with a
// key queued before answers the earlier item's id and adds no row.
TEST(QueueAdd, AnItemWithAKeyIsQueuedOnce) {
  HeldQueue q;
  auto first = q.add(R"([{"text":"one","key":"k-1"},{"text":"two","key":"k_2"}])");
  ASSERT_EQ(first.size(), 2u);
  // The same send again, and again with a new text beside it: only the new one is added.
  EXPECT_EQ(q.add(R"([{"text":"one","key":"k-1"},{"text":"two","key":"k_2"}])"), first);
  auto again = q.add(R"([{"text":"two","key":"k_2"},{"text":"three","key":"k-3"},{"text":"one"}])");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], first[1]);
  EXPECT_EQ(q.shown(), "one:waiting two:waiting three:waiting one:waiting");
  // The key holds once the item has run or was cancelled, and in the array form.
  q.sql("UPDATE queue SET status='done'");
  EXPECT_EQ(json_text(q.ok(R"(["queue_add",[[null,"one","k-1"]]])")),
            R"({"ids":[)" + std::to_string(first[0]) + "]}");
  EXPECT_EQ(q.value<std::int64_t>("SELECT COUNT(*) FROM queue"), 4);
  // A key twice in one request queues it once.
  auto twice = q.add(R"([{"text":"four","key":"k-4"},{"text":"four","key":"k-4"}])");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);

  // Keys past their 30 days are dropped when a new one is kept.
  q.sql(
      "UPDATE kv SET value = substr(value, 1, instr(value, ' ')) || '1000' "
      "WHERE key = 'queued_key:k-1'");
  q.add(R"([{"text":"five","key":"k-5"}])");
  EXPECT_EQ(q.value<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key='queued_key:k-1'"), 0);
  EXPECT_EQ(q.value<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key='queued_key:k_2'"), 1);

  // A key that isn't one is refused, and queues nothing of its request.
  std::int64_t rows = q.value<std::int64_t>("SELECT COUNT(*) FROM queue");
  const std::string kShape = "a message's key holds only letters, digits, \"-\" and \"_\"";
  for (const auto& [bad, why] : std::vector<std::pair<std::string, std::string>>{
           {"a b", kShape},
           {"k/1", kShape},
           {std::string(65, 'k'), "a message's key is at most 64 characters"}}) {
    EXPECT_EQ(q.error(R"({"op":"queue_add","items":[{"text":"six"},{"text":"x","key":")" + bad +
                      R"("}]})"),
              why)
        << bad;
  }
  EXPECT_EQ(q.value<std::int64_t>("SELECT COUNT(*) FROM queue"), rows);
}

// A key stands for one message: used again for another agent or text it is
// refused, with nothing of its request queued, rather than answered with
// the first item's id while the second message is lost. A blank item is
// skipped first, as every blank item is; the same message sent again still
// answers the first item.
TEST(QueueAdd, AKeyUsedForAnotherMessageIsRefused) {
  HeldQueue q;
  std::int64_t ada = q.add_agent("ada");
  auto first = q.add(R"([{"text":"first item","key":"q1"}])");
  ASSERT_EQ(first.size(), 1u);
  const std::string reused = "that key was already used for another message";
  struct Case {
    std::string what;
    std::string items;
    std::string answer;  // the ids, or the error
  };
  const std::string ada_text = std::to_string(ada);
  const std::string first_ids = R"({"ids":[)" + std::to_string(first[0]) + "]}";
  std::vector<Case> cases = {
      {"another text", R"([{"text":"another text","key":"q1"}])", reused},
      {"another agent", R"([{"text":"first item","agent_id":)" + ada_text + R"(,"key":"q1"}])",
       reused},
      {"after a new item in the same request",
       R"([{"text":"new","key":"q2"},{"text":"changed","key":"q1"}])", reused},
      {"an empty text", R"([{"text":"  ","key":"q1"}])", R"({"ids":[]})"},
      {"the same message again", R"([{"text":" first item ","key":"q1"}])", first_ids},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = q.op(R"({"op":"queue_add","items":)" + c.items + "}");
    EXPECT_EQ(got.ok() ? json_text(*got) : got.error().render(), c.answer);
  }
  EXPECT_EQ(q.shown(), "first item:waiting");
  // The refused request kept no key either: "q2" is free for its message.
  EXPECT_EQ(q.value<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key='queued_key:q2'"), 0);
  EXPECT_EQ(q.add(R"([{"text":"new","key":"q2"}])").size(), 1u);
  EXPECT_EQ(q.shown(), "first item:waiting new:waiting");
}

TEST(QueueAdd, ASettlementWithoutAMayorQueuesNothing) {
  HeldQueue q;
  std::int64_t ada = q.add_agent("ada");
  q.sql("UPDATE agents SET removed_at='2025-01-01T00:00:00Z' WHERE is_mayor=1");
  EXPECT_EQ(q.error(R"({"op":"queue_add","items":[{"text":"hi","agent_id":)" + std::to_string(ada) +
                    "}]}"),
            "this dunmir has no mayor to take the queue");
  EXPECT_EQ(q.value<std::int64_t>("SELECT COUNT(*) FROM queue"), 0);
}

TEST(QueueEdit, RefusalsAndMoves) {
  // Items a, b, c wait at 1, 2, 3; d at 4 is done.
  struct Case {
    std::string name;
    std::string setup;    // SQL run first, or ""
    std::string request;  // the fields after "op"
    std::string error;    // "" when it succeeds
    std::string listed;   // the queue afterwards
    std::int64_t moved = 0;
    double position = 0;  // of `moved`, when given
  };
  std::vector<Case> cases = {
      {"before the first waiting item", "", R"("op":"queue_edit","id":3,"before":1)", "",
       "d:done c:waiting a:waiting b:waiting", 3, 0.5},
      {"before itself keeps the order", "", R"("op":"queue_edit","id":2,"before":2)", "",
       "d:done a:waiting b:waiting c:waiting", 2, 1.5},
      {"last wins over before", "", R"("op":"queue_edit","id":1,"last":true,"before":3)", "",
       "d:done b:waiting c:waiting a:waiting", 1, 5.0},
      {"a new text, trimmed", "", R"("op":"queue_edit","id":1,"text":"  A2 ")", "",
       "d:done A2:waiting b:waiting c:waiting", 1, 1.0},
      {"nothing asked changes nothing", "", R"("op":"queue_edit","id":2)", "",
       "d:done a:waiting b:waiting c:waiting", 2, 2.0},
      {"a blank text", "", R"("op":"queue_edit","id":1,"text":"  ","last":true)",
       "a queued message can't be empty", "d:done a:waiting b:waiting c:waiting", 1, 1.0},
      {"before a finished item keeps the new text", "",
       R"("op":"queue_edit","id":1,"text":"new","before":4)", "that message isn't waiting",
       "d:done new:waiting b:waiting c:waiting", 1, 1.0},
      {"a finished item", "", R"("op":"queue_edit","id":4,"text":"x")",
       "only a message that hasn't started can be changed", "d:done a:waiting b:waiting c:waiting"},
      {"a running item", "UPDATE queue SET status='running' WHERE id=2",
       R"("op":"queue_edit","id":2,"text":"x")",
       "only a message that hasn't started can be changed", "d:done a:waiting b:running c:waiting"},
      {"a missing item", "", R"("op":"queue_edit","id":99,"last":true)",
       "only a message that hasn't started can be changed", "d:done a:waiting b:waiting c:waiting"},
      {"cancel a waiting item", "", R"("op":"queue_cancel","id":2)", "",
       "b:cancelled d:done a:waiting c:waiting"},
      {"cancel a running item", "UPDATE queue SET status='running' WHERE id=2",
       R"("op":"queue_cancel","id":2)", "only a message that hasn't started can be cancelled",
       "d:done a:waiting b:running c:waiting"},
      {"cancel a cancelled item", "UPDATE queue SET status='cancelled' WHERE id=2",
       R"("op":"queue_cancel","id":2)", "only a message that hasn't started can be cancelled",
       "b:cancelled d:done a:waiting c:waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldQueue q;
    q.add(R"([{"text":"a"},{"text":"b"},{"text":"c"},{"text":"d"}])");
    q.sql("UPDATE queue SET status='done', answer='fine' WHERE id=4");
    if (!c.setup.empty()) q.sql(c.setup);
    auto r = q.op("{" + c.request + "}");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().render();
      EXPECT_EQ(QueueEngine::shown(*r), c.listed);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().render(), c.error);
      EXPECT_EQ(q.shown(), c.listed);
    }
    if (c.moved) {
      EXPECT_EQ(q.position(c.moved), c.position);
    }
  }
}

TEST(QueueList, TenNewestFinishedAheadOfTheLiveOnes) {
  HeldQueue q;
  std::string items = "[";
  for (int i = 1; i <= 14; ++i) {
    items += std::string(i > 1 ? "," : "") + R"({"text":"m)" + std::to_string(i) + "\"}";
  }
  q.add(items + "]");
  // Twelve finished, of every final kind; m13 runs, m14 waits.
  q.sql("UPDATE queue SET status='done', answer='ok' WHERE id<=6");
  q.sql("UPDATE queue SET status='failed', answer='no' WHERE id BETWEEN 7 AND 10");
  q.sql("UPDATE queue SET status='cancelled' WHERE id IN (11, 12)");
  q.sql("UPDATE queue SET status='running' WHERE id=13");
  // The finished ones are ordered by position, not by id.
  q.sql("UPDATE queue SET position=0.5 WHERE id=12");
  Json listed = q.ok(R"({"op":"queue"})");
  EXPECT_EQ(QueueEngine::shown(listed),
            "m12:cancelled m3:done m4:done m5:done m6:done m7:failed m8:failed m9:failed "
            "m10:failed m11:cancelled m13:running m14:waiting");
  EXPECT_EQ(json_text(listed[0]["answer"]), "null");
  EXPECT_EQ(json_text(listed[1]["answer"]), R"("ok")");
  // The record's keys, in the value form's order.
  std::vector<std::string> keys;
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"agent_id", "answer", "created_at", "id", "status", "text"}));
}

TEST(QueueStart, ItemsLeftRunningByAnEarlierRunEndFailedOnceTheirAgentStoredThem) {
  HeldQueue q;
  q.add(R"([{"text":"was running"},{"text":"waits"},{"text":"was done"},)"
        R"({"text":"never stored"},{"text":"said before"},{"text":"in an ended chat"}])");
  q.sql("UPDATE queue SET status='running' WHERE id IN (1, 4, 5, 6)");
  q.sql("UPDATE queue SET status='done', answer='fine', done_at='then' WHERE id=3");
  {
    // The Mayor's turn stored the first item's message; the same words as
    // the last were said before it was queued, which is not it.
    auto db = q.state->lock_db();
    const std::int64_t session = must(db::current_session(*db, q.mayor));
    must(db::insert_message(*db, session, q.mayor, "user", "human", std::nullopt, "was running",
                            {}));
    must(db->execute(
        "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
        "VALUES(?, ?, 'user', 'human', 'said before', '[]', '2000-01-01T00:00:00+00:00')",
        {session, q.mayor}));
    // The last one ran in an ordinary chat that a temporary chat's opening
    // had ended before it was queued.
    must(db->execute("UPDATE sessions SET ended_at='2000-01-01T00:00:00+00:00' WHERE id=?",
                     {session}));
    must(db::insert_message(*db, session, q.mayor, "user", "human", std::nullopt,
                            "in an ended chat", {}));
  }
  {
    auto db = q.state->lock_db();
    EXPECT_EQ(must(fail_dropped_items(*db)), 2);
  }
  EXPECT_EQ(q.outcome(1), "failed the agent dropped it");
  EXPECT_EQ(q.outcome(6), "failed the agent dropped it");
  EXPECT_EQ(q.outcome(2), "waiting -");
  // Handed to its agent and never stored (it waited behind other work), an
  // item waits again, to run with the queue.
  EXPECT_EQ(q.outcome(4), "waiting -");
  EXPECT_EQ(q.outcome(5), "waiting -");
  EXPECT_EQ(q.outcome(3), "done fine");
  EXPECT_EQ(q.value<std::string>("SELECT done_at FROM queue WHERE id=3"), "then");
  EXPECT_FALSE(q.value<std::string>("SELECT done_at FROM queue WHERE id=1").empty());
  // The item can be listed and is final; the human can queue it again.
  EXPECT_EQ(q.error(R"({"op":"queue_cancel","id":1})"),
            "only a message that hasn't started can be cancelled");
}

// The times kept are local, with their offset: the zone can change between
// queuing and storing (the clock put back an hour in autumn, a trip), so
// "stored since it was queued" is a question of instants, not of texts.
TEST(QueueStart, WhetherAnItemWasStoredIsToldByTheInstantAcrossAZoneChange) {
  struct Case {
    const char* what;
    const char* queued_at;
    const char* said_at;
    const char* outcome;
  };
  const Case cases[] = {
      // Stored 30 s after it was queued, an hour "earlier" on the clock.
      {"stored after the clock went back", "2026-10-25T02:59:40+02:00",
       "2026-10-25T02:00:10+01:00", "failed the agent dropped it"},
      // The same words said 30 s before it was queued, an hour "later" on
      // the clock: the item itself never reached the chat.
      {"said before the clock went back", "2026-10-25T02:00:10+01:00",
       "2026-10-25T02:59:40+02:00", "waiting -"},
      {"stored in the same zone", "2026-12-18T10:00:00+01:00", "2026-12-18T10:00:00+01:00",
       "failed the agent dropped it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldQueue q;
    q.add(R"([{"text":"across the change"}])");
    q.sql("UPDATE queue SET status='running', created_at='" + std::string(c.queued_at) + "'");
    {
      auto db = q.state->lock_db();
      const std::int64_t session = must(db::current_session(*db, q.mayor));
      must(db->execute(
          "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
          "VALUES(?, ?, 'user', 'human', 'across the change', '[]', ?)",
          {session, q.mayor, std::string(c.said_at)}));
      must(fail_dropped_items(*db));
    }
    EXPECT_EQ(q.outcome(1), c.outcome);
  }
}

}  // namespace
}  // namespace vorlen::queue::testing
