// The queue runner through the turn engine with a scripted model: items
// answered one after another with their answers kept, and every way an item
// fails (no worker, a dropped channel, the injected time limit, STOP ALL),
// after which the runner goes on. Also an item queued while the runner ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/agents/seams.h"
#include "core/agents/worker.h"
#include "tests/queue/queue_fixture.h"

namespace vorlen::queue::testing {
namespace {

using agents::testing::reply_of;

// The text of the last user message a model call carries.
std::string last_user_text(const providers::ModelRequest& r) {
  for (auto it = r.messages.rbegin(); it != r.messages.rend(); ++it) {
    if (it->role != "user" || it->blocks.empty()) continue;
    if (const auto* t = it->blocks[0].as<Block::Text>()) return t->text;
  }
  return "";
}

// A model that answers "answer to <n>" for its n-th call (0-based) and
// remembers what each call was asked.
struct Scripted {
  std::mutex m;
  std::vector<std::string> asked;
  // Runs before a call answers; for a call to wait on the test.
  std::function<void(int n, const CancelToken&)> before_answer;

  void install() {
    agents::set_model_caller([this](const Settings&, const providers::ModelRequest& r,
                                    const CancelToken& cancel) -> Result<providers::ModelReply> {
      int n;
      {
        std::lock_guard<std::mutex> l(m);
        n = static_cast<int>(asked.size());
        asked.push_back(last_user_text(r));
      }
      if (before_answer) before_answer(n, cancel);
      return reply_of({Block::Text{"answer to " + std::to_string(n)}});
    });
  }
  int calls() {
    std::lock_guard<std::mutex> l(m);
    return static_cast<int>(asked.size());
  }
  std::string asked_at(std::size_t n) {
    std::lock_guard<std::mutex> l(m);
    return n < asked.size() ? asked[n] : "";
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(QueueRunner, TwoMessagesForTheMayorAreAnsweredInOrderWithTheirAnswersKept) {
  QueueEngine q;
  Scripted model;
  model.install();
  auto ids = q.add(R"([{"text":"  "},{"text":" first question "},{"text":"second question"}])");
  ASSERT_EQ(ids.size(), 2u);
  q.wait_finished(ids);
  EXPECT_EQ(q.outcome(ids[0]), "done answer to 0");
  EXPECT_EQ(q.outcome(ids[1]), "done answer to 1");
  EXPECT_TRUE(contains(model.asked_at(0), "first question")) << model.asked_at(0);
  EXPECT_TRUE(contains(model.asked_at(1), "second question")) << model.asked_at(1);
  EXPECT_EQ(model.calls(), 2);
  EXPECT_EQ(q.shown(), "first question:done second question:done");
  // The turns ran in the Mayor's chat as messages from the human.
  auto messages = q.messages_of(q.mayor);
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.kind + ":" + m.text);
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "human:first question");
  EXPECT_EQ(texts[2], "human:second question");
  // Each change was announced.
  q.wait_until([&] { return !q.state->queue_running.load(); });
  auto seen = q.events_until([](const Event& e) { return e.type() == "roads"; });
  EXPECT_FALSE(seen.empty());
}

TEST(QueueRunner, AnItemWithoutAWorkerFailsAndTheRunnerGoesOn) {
  QueueEngine q;
  Scripted model;
  model.install();
  auto ids = q.add(R"([{"text":"to nobody","agent_id":9999},{"text":"to the mayor"}])");
  q.wait_finished(ids);
  EXPECT_EQ(q.outcome(ids[0]), "failed that cottage is empty");
  EXPECT_EQ(q.outcome(ids[1]), "done answer to 0");
}

TEST(QueueRunner, AChannelClosedWithoutAReplyIsDropped) {
  QueueEngine q(false);
  // Workers that take each message and let it go unanswered, as an aborted
  // worker does.
  q.state->set_worker_body(
      [](std::shared_ptr<CoreState>, std::int64_t, InboxReceiver inbox, CancelToken cancel) {
        for (;;) {
          auto m = inbox.recv(cancel);
          if (!m.ok()) return;
        }
      });
  q.state->start_agent_worker(q.mayor);
  auto ids = q.add(R"([{"text":"one"},{"text":"two"}])");
  q.wait_finished(ids);
  EXPECT_EQ(q.outcome(ids[0]), "failed the agent dropped it");
  EXPECT_EQ(q.outcome(ids[1]), "failed the agent dropped it");
}

TEST(QueueRunner, ATurnOutlastingTheLimitFailsAndItsLateAnswerIsLost) {
  // The limit runs from the hand-over, and a message its worker had not
  // taken by then is kept and runs after whatever is in the inbox. On a
  // crowded machine the worker may take longer than a short limit to take
  // it, so the limit grows until the slow turn has surely started before it.
  bool turn_outlasted_the_limit = false;
  for (auto limit : {std::chrono::milliseconds(20), std::chrono::milliseconds(500),
                     std::chrono::milliseconds(5000)}) {
    QueueEngine q;
    Scripted model;
    CancelToken release;
    model.before_answer = [&](int n, const CancelToken&) {
      if (n == 0) release.wait();
    };
    model.install();
    set_reply_wait(limit);
    auto slow = q.add(R"([{"text":"slow"}])");
    q.wait_finished(slow);
    EXPECT_EQ(q.outcome(slow[0]), "failed it took too long; the queue moved on");

    // The turn goes on: the next item for the same agent waits in its inbox
    // until the slow turn has ended, then runs.
    set_reply_wait({});
    auto next = q.add(R"([{"text":"next"}])");
    release.cancel();
    q.wait_finished(next);
    EXPECT_EQ(q.outcome(slow[0]), "failed it took too long; the queue moved on");
    if (!contains(model.asked_at(0), "slow")) {
      // The worker took the slow item only after its limit: it was kept,
      // and the next one ran first. Try again with a longer limit, once the
      // kept one has run too.
      EXPECT_EQ(q.outcome(next[0]), "done answer to 0");
      q.wait_until([&] {
        return q.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") == 2;
      });
      EXPECT_TRUE(contains(model.asked_at(1), "slow")) << model.asked_at(1);
      continue;
    }
    EXPECT_EQ(q.outcome(next[0]), "done answer to 1");
    EXPECT_TRUE(contains(model.asked_at(1), "next")) << model.asked_at(1);
    turn_outlasted_the_limit = true;
    break;
  }
  EXPECT_TRUE(turn_outlasted_the_limit);
}

// The person's words in the agent's chat, and whether the last message
// there is an answer.
std::vector<std::string> said_to(QueueEngine& q, std::int64_t agent) {
  std::vector<std::string> out;
  for (const auto& m : q.messages_of(agent)) {
    if (m.role == "user" && m.kind == "human") out.push_back(m.text);
  }
  return out;
}

// An item given up on while its message still waited in the inbox behind
// longer work ends failed, told as such, but its message is the person's:
// it runs once the agent is free and its answer stays in the chat.
TEST(QueueRunner, AMessageGivenUpOnUnreadRunsOnceTheAgentIsFree) {
  QueueEngine q;
  Scripted model;
  CancelToken release;
  std::atomic<bool> started{false};
  model.before_answer = [&](int n, const CancelToken&) {
    if (n != 0) return;
    started = true;
    release.wait();
  };
  model.install();
  q.state->deliver_to_cottage(q.mayor, agents::testing::message("long job"));
  q.wait_until([&] { return started.load(); });

  set_reply_wait(std::chrono::milliseconds(20));
  auto ids = q.add(R"([{"text":"while busy"}])");
  q.wait_finished(ids);
  EXPECT_EQ(q.outcome(ids[0]), "failed it took too long; the queue moved on");

  release.cancel();
  q.wait_until(
      [&] { return q.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") == 2; });
  EXPECT_TRUE(contains(model.asked_at(1), "while busy")) << model.asked_at(1);
  EXPECT_EQ(said_to(q, q.mayor), (std::vector<std::string>{"long job", "while busy"}));
  EXPECT_EQ(q.messages_of(q.mayor).back().text, "answer to 1");
  EXPECT_EQ(q.value<std::int64_t>("SELECT count(*) FROM pending_says"), 0);
  EXPECT_EQ(q.outcome(ids[0]), "failed it took too long; the queue moved on");
}

// The same message outlives a stop of the program before its agent took
// it: the next start runs it, once. A STOP ALL in between drops it, as it
// drops every message said before it.
TEST(QueueRunner, AMessageGivenUpOnUnreadOutlivesAStop) {
  for (bool stop_all : {false, true}) {
    SCOPED_TRACE(stop_all ? "with a STOP ALL before the stop" : "stopped as it was");
    QueueEngine q(false);
    // Workers that take nothing, as if the agent were busy until the stop.
    q.state->set_worker_body([](std::shared_ptr<CoreState>, std::int64_t, InboxReceiver inbox,
                                CancelToken cancel) { inbox.wait_senders_gone(cancel); });
    must(agents::start_agent_workers(*q.state));
    Scripted model;
    model.install();
    set_reply_wait(std::chrono::milliseconds(20));
    auto ids = q.add(R"([{"text":"while busy"}])");
    q.wait_finished(ids);
    EXPECT_EQ(q.outcome(ids[0]), "failed it took too long; the queue moved on");
    if (stop_all) q.ok(R"({"op":"stop_all"})");

    // The stop: every inbox and what it held goes; then the start.
    q.state->clear_agent_slots();
    must(agents::start_turn_engine(*q.state));
    if (stop_all) {
      EXPECT_EQ(q.value<std::int64_t>("SELECT count(*) FROM pending_says"), 0);
      EXPECT_TRUE(said_to(q, q.mayor).empty());
      continue;
    }
    q.wait_until([&] {
      return q.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'") == 1;
    });
    EXPECT_EQ(said_to(q, q.mayor), (std::vector<std::string>{"while busy"}));
    EXPECT_EQ(q.messages_of(q.mayor).back().text, "answer to 0");
    EXPECT_EQ(q.value<std::int64_t>("SELECT count(*) FROM pending_says"), 0);
    EXPECT_EQ(model.calls(), 1);
    EXPECT_EQ(q.outcome(ids[0]), "failed it took too long; the queue moved on");
  }
}

TEST(QueueRunner, StopAllEndsTheRunningItemWithTheStopText) {
  QueueEngine q;
  Scripted model;
  std::atomic<bool> started{false};
  model.before_answer = [&](int n, const CancelToken& cancel) {
    if (n != 0) return;
    started = true;
    cancel.wait();
  };
  model.install();
  auto ids = q.add(R"([{"text":"long job"},{"text":"after"}])");
  q.wait_until([&] { return started.load(); });
  q.ok(R"({"op":"stop_all"})");
  q.wait_finished(ids);
  EXPECT_EQ(q.outcome(ids[0]), "failed stopped by the human");
  EXPECT_EQ(q.outcome(ids[1]), "done answer to 1");
}

TEST(QueueRunner, AnItemQueuedWhileTheRunnerEndsIsStillDelivered) {
  QueueEngine q;
  Scripted model;
  model.install();
  std::atomic<bool> once{false};
  std::atomic<bool> queued{false};
  std::vector<std::int64_t> late;
  // The runner has found nothing waiting but still holds the flag: an item
  // queued now starts no runner of its own.
  set_runner_ending_hook([&] {
    if (once.exchange(true)) return;
    late = must(enqueue_messages(q.state, {NewItem{"late", std::nullopt}}));
    EXPECT_TRUE(q.state->queue_running.load());
    queued = true;
  });
  auto first = q.add(R"([{"text":"early"}])");
  q.wait_until([&] { return queued.load(); });
  ASSERT_EQ(late.size(), 1u);
  q.wait_finished({first[0], late[0]});
  EXPECT_EQ(q.outcome(first[0]), "done answer to 0");
  EXPECT_EQ(q.outcome(late[0]), "done answer to 1");
}

// An item the runner cannot mark as running (the write fails) is not
// handed over: once handed, it would still read as waiting and be handed
// over again, a paid turn each time. It waits, and runs once when the
// queue starts again.
TEST(QueueRunner, AnItemThatCannotBeMarkedRunningWaitsUnsent) {
  QueueEngine q;
  Scripted model;
  model.install();
  must(q.state->lock_db()->execute(
      "CREATE TRIGGER no_running BEFORE UPDATE OF status ON queue WHEN NEW.status='running' "
      "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
  auto first = q.add(R"([{"text":"only once"}])");
  q.wait_until([&] { return !q.state->queue_running.load(); });
  EXPECT_EQ(model.calls(), 0);
  EXPECT_EQ(q.outcome(first[0]), "waiting -");

  must(q.state->lock_db()->execute("DROP TRIGGER no_running"));
  auto second = q.add(R"([{"text":"then this"}])");
  q.wait_finished({first[0], second[0]});
  EXPECT_EQ(q.outcome(first[0]), "done answer to 0");
  EXPECT_EQ(q.outcome(second[0]), "done answer to 1");
  EXPECT_EQ(model.calls(), 2);
}

}  // namespace
}  // namespace vorlen::queue::testing
