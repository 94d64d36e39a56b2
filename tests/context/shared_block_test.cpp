// The shared context in turns, through the turn engine with a scripted model:
// the first block a session gets, nothing while it stays the same, the
// change notice when an ongoing share's conversation grows (not when a
// snapshot's does), the withdrawal notice after the last revoke, and what an
// archived giving project leaves of its shares.
#include <gtest/gtest.h>

#include <mutex>

#include "core/agents/budget.h"
#include "core/agents/seams.h"
#include "core/context/shares.h"
#include "core/db/sessions.h"
#include "core/rpc/work_services.h"
#include "core/work/records.h"
#include "tests/agents/engine_fixture.h"

namespace vorlen::context {
namespace {

using agents::testing::Engine;
using agents::testing::message;
using agents::testing::must;
using agents::testing::reply_of;

// The Mayor works in General (1). Research (2) holds ada's chat (the
// conversation `ongoing_chat`) and the scribe's (`snapshot_chat`).
struct Turns : Engine {
  std::mutex m;
  std::vector<std::string> seen;  // the incoming message of each model call
  std::int64_t ada = add_agent("ada");
  std::int64_t scribe = add_agent("scribe");
  std::int64_t general = 0, research = 0;
  std::int64_t ongoing_chat = 0, snapshot_chat = 0;

  Turns() {
    agents::ChatServices chat;
    chat.shared_context_block = shared_context_block;
    agents::set_chat_services(chat);
    agents::set_model_caller([this](const Settings&, const providers::ModelRequest& r,
                                    const CancelToken&) -> Result<providers::ModelReply> {
      const auto& last = r.messages.back();
      std::lock_guard<std::mutex> l(m);
      if (const auto* t = last.blocks.at(0).as<Block::Text>()) seen.push_back(t->text);
      return reply_of({Block::Text{"ok"}});
    });
    install_project_services();
    auto db = state->lock_db();
    general = must(work::current_conversation(*db, mayor));
    general = must(work::conversation_project(*db, general));
    must(db->execute("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?, 'Research', 't')",
                     {vorlen}));
    research = db->last_insert_rowid();
    ongoing_chat = chat_in(*db, ada, "Sources");
    snapshot_chat = chat_in(*db, scribe, "Drafts");
  }
  ~Turns() { rpc::set_project_services({}); }

  std::int64_t chat_in(db::Connection& c, std::int64_t agent, const std::string& title) {
    std::int64_t session = must(db::current_session(c, agent));
    must(
        c.execute("INSERT INTO conversations(project_id, agent_id, session_id, title, created_at) "
                  "VALUES(?,?,?,?,'t')",
                  {research, agent, session, title}));
    std::int64_t conversation = c.last_insert_rowid();
    must(db::insert_message(c, session, agent, "user", "human", std::nullopt, "first line", {}));
    return conversation;
  }
  void say_in(std::int64_t agent, const std::string& text) {
    auto db = state->lock_db();
    std::int64_t session = must(db::current_session(*db, agent));
    must(db::insert_message(*db, session, agent, "assistant", "assistant", std::nullopt, text, {}));
  }
  std::string share(std::int64_t conversation, const std::string& mode) {
    auto made = create_context_share(*state, research, general,
                                     {ShareItem{"conversation", conversation}}, mode);
    return made ? std::to_string(made->id) : made.error().render();
  }

  // What the Mayor's next turn brings to the model after its own line.
  std::string next_turn(const std::string& line) {
    auto reply = ask(mayor, message(line));
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().render());
    std::lock_guard<std::mutex> l(m);
    if (seen.empty()) return "(no call)";
    std::string text = seen.back();
    auto at = text.find(line);
    if (at == std::string::npos) return text;
    std::string rest = text.substr(at + line.size());
    // The engine's budget footer follows the line.
    if (rest.rfind("\n(dunmir:", 0) == 0) rest = rest.substr(rest.find(')') + 1);
    return rest;
  }
};

TEST(SharedBlock, EachVersionOnceAndTheWithdrawal) {
  Turns t;
  EXPECT_EQ(t.next_turn("before any share"), "");
  ASSERT_EQ(t.share(t.ongoing_chat, "ongoing"), "1");
  ASSERT_EQ(t.share(t.snapshot_chat, "snapshot"), "2");
  const std::string ongoing_part =
      "## Shared from the project \"Research\" (kept up to date)\n\n"
      "### Conversation: Sources\nHuman: first line\n";
  const std::string snapshot_part =
      "\n## Shared from the project \"Research\" (a copy taken when it was shared)\n\n"
      "### Conversation: Drafts\nHuman: first line";
  EXPECT_EQ(t.next_turn("one"), "\n\n" + std::string(kFirstNotice) + "\n" + ongoing_part +
                                    snapshot_part + "\n" + std::string(kEndNotice));
  EXPECT_EQ(t.next_turn("two"), "");

  // The snapshot's conversation grows: the block stays as it was.
  t.say_in(t.scribe, "a later draft");
  EXPECT_EQ(t.next_turn("three"), "");
  // The ongoing share's conversation grows: the new block, as a change.
  t.say_in(t.ada, "a new source");
  EXPECT_EQ(t.next_turn("four"), "\n\n" + std::string(kChangedNotice) + "\n" + ongoing_part +
                                     "Agent: a new source\n" + snapshot_part + "\n" +
                                     std::string(kEndNotice));

  // One share ends: a change; the last ends: the withdrawal, once.
  ASSERT_TRUE(end_context_share(*t.state, 2).ok());
  EXPECT_EQ(t.next_turn("five").substr(0, 2 + kChangedNotice.size()),
            "\n\n" + std::string(kChangedNotice));
  ASSERT_TRUE(end_context_share(*t.state, 1).ok());
  EXPECT_EQ(t.next_turn("six"), "\n\n" + std::string(kWithdrawnNotice));
  EXPECT_EQ(t.next_turn("seven"), "");

  // Shared again after a withdrawal: the first notice again.
  ASSERT_EQ(t.share(t.snapshot_chat, "snapshot"), "3");
  EXPECT_EQ(t.next_turn("eight").substr(0, 2 + kFirstNotice.size()),
            "\n\n" + std::string(kFirstNotice));
}

TEST(SharedBlock, ASessionThatNeverHadABlockGetsNoWithdrawal) {
  Turns t;
  ASSERT_EQ(t.share(t.ongoing_chat, "ongoing"), "1");
  ASSERT_TRUE(end_context_share(*t.state, 1).ok());
  EXPECT_EQ(t.next_turn("hello"), "");
}

TEST(SharedBlock, AnArchivedGiverLeavesOnlyTheHeadingOfAnOngoingShare) {
  Turns t;
  ASSERT_EQ(t.share(t.ongoing_chat, "ongoing"), "1");
  ASSERT_EQ(t.share(t.snapshot_chat, "snapshot"), "2");
  t.sql("UPDATE projects SET archived_at='t' WHERE name='Research'");
  EXPECT_EQ(t.next_turn("hello"),
            "\n\n" + std::string(kFirstNotice) +
                "\n## Shared from the project \"another project\" (kept up to date)\n\n"
                "## Shared from the project \"another project\" (a copy taken when it was "
                "shared)\n\n### Conversation: Drafts\nHuman: first line\n" +
                std::string(kEndNotice));
}

// A message held back while work was halted is in the chat already when it
// runs: the block given with it then goes into that copy, so the model reads
// it, once.
TEST(SharedBlock, AMessageHeldBackReadsTheBlockWhenItRuns) {
  Turns t;
  ASSERT_EQ(t.share(t.ongoing_chat, "ongoing"), "1");
  must(agents::halt_for_allowance(*t.state));
  t.state->deliver_to_cottage(t.mayor, message("held one"));
  t.wait_until([&] { return t.value<std::int64_t>("SELECT count(*) FROM paused_work") == 1; });
  must(agents::resume_paused_work(*t.state));
  t.wait_until([&] {
    std::lock_guard<std::mutex> l(t.m);
    return !t.seen.empty();
  });
  {
    std::lock_guard<std::mutex> l(t.m);
    ASSERT_EQ(t.seen.size(), 1u);
    EXPECT_EQ(t.seen.back(), "[from the human] held one\n\n" + std::string(kFirstNotice) +
                                 "\n## Shared from the project \"Research\" (kept up to date)\n\n"
                                 "### Conversation: Sources\nHuman: first line\n" +
                                 std::string(kEndNotice));
  }
  EXPECT_EQ(t.next_turn("after it"), "");
}

}  // namespace
}  // namespace vorlen::context
