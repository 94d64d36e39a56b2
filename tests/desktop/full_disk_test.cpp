// The program's writes on a full or failing disk: the settlement opened as
// the program opens it, on a data folder whose database writes fail while a
// fault is set. The disk fails under each kind of write (the human's
// message, a turn's records, a tool's write, the interface's own writes);
// once it works again, the next write is committed: the program reads it
// back, another connection sees it, and a copy of the files as they stand
// (what a crash or a stop would leave) holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/agents/seams.h"
#include "core/agents/worker.h"
#include "core/db/open.h"
#include "core/db/read_pool.h"
#include "core/db/vorlens.h"
#include "core/providers/providers.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"
#include "desktop/open.h"
#include "tests/base/temp_folder.h"
#include "tests/db/fault_vfs.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DiskFault;
using test_support::DiskFaultScope;
using test_support::set_disk_fault;
constexpr auto kPatience = 20s;

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().render());
  return std::move(r).value();
}

struct Program {
  fs::path root;
  std::shared_ptr<CoreState> core;
  std::int64_t mayor = 0;
  std::int64_t helper = 0;  // an agent with the notes tool

  Program() : root(test_support::temp_folder("full-disk") / "data") {
    set_disk_fault(DiskFault::none);  // the faulty file system, in front from now on
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                             "VORLEN_STARTER_MODEL", "VORLEN_STARTERS"}) {
      ::unsetenv(name);
    }
    providers::set_rehearsal_pacing({0ms, {}});
    Paths paths = Paths::under(root);
    fs::create_directories(paths.workspaces);
    fs::create_directories(paths.saves);
    core = must(desktop::open_settlement(paths));
    auto db = core->lock_db();
    mayor = must(db->query_value<std::int64_t>("SELECT id FROM agents WHERE is_mayor=1"));
    std::int64_t vorlen =
        must(db->query_value<std::int64_t>("SELECT vorlen_id FROM agents WHERE id=?", {mayor}));
    helper = must(db::insert_agent(*db, vorlen, "scribe", "Scribe", "Keep notes.", "rehearsal",
                                   {"notes"}, false));
  }
  ~Program() {
    set_disk_fault(DiskFault::none);
    agents::set_model_caller({});
    core->clear_agent_slots();
  }

  Result<Json> call(const Json& request) {
    auto rpc = VORLEN_TRY(read_rpc(request));
    return rpc::dispatch_rpc(core, std::move(rpc));
  }

  // Hands the agent a message as the human's and waits for its turn to end,
  // however it ends.
  void run_turn(std::int64_t agent, const std::string& text) {
    auto [tx, rx] = oneshot<InboxReply>();
    InboxMessage m;
    m.text = text;
    m.reply = std::move(tx);
    m.origin = MessageOrigin::human();
    m.stop_epoch = core->stop_epoch();
    core->deliver_to_cottage(agent, std::move(m));
    (void)rx.recv_for(kPatience);
  }

  // A write after the fault: answered ok, read back by the program, seen by
  // another connection and kept by the files as they stand.
  void later_write_is_kept(const std::string& marker) {
    SCOPED_TRACE("after: " + marker);
    auto saved = call(Json{{"op", "set_notes"}, {"agent_id", mayor}, {"body", marker}});
    ASSERT_TRUE(saved.ok()) << saved.error().render();
    auto read = call(Json{{"op", "notes"}, {"agent_id", mayor}});
    ASSERT_TRUE(read.ok());
    EXPECT_EQ((*read)["body"], marker);
    {
      auto db = core->lock_db();
      EXPECT_FALSE(db->in_transaction());
    }
    auto other = must(db::open_read_connection((root / "vorlen.sqlite").string()));
    EXPECT_EQ(
        must(other.query_value<std::string>("SELECT body FROM notes WHERE agent_id=?", {mayor})),
        marker);
    // The database and its log copied as they are now, as a stop without a
    // goodbye would leave them, and opened as the next start opens them.
    fs::path copy = root.parent_path() / ("copy-" + std::to_string(++copies));
    fs::create_directories(copy);
    for (const char* suffix : {"", "-wal"}) {
      fs::path from = root / (std::string("vorlen.sqlite") + suffix);
      if (fs::exists(from)) fs::copy_file(from, copy / from.filename());
    }
    auto reopened = must(db::open_database(copy / "vorlen.sqlite"));
    EXPECT_EQ(
        must(reopened.query_value<std::string>("SELECT body FROM notes WHERE agent_id=?", {mayor})),
        marker);
  }

  int copies = 0;
};

TEST(FullDisk, EveryKindOfWriteRecoversOnceThereIsRoomAgain) {
  Program p;
  for (DiskFault fault : {DiskFault::full, DiskFault::io_error}) {
    const std::string how = fault == DiskFault::full ? "full" : "failing";
    SCOPED_TRACE(how);

    // The human's message: its count and seed go in one transaction.
    {
      DiskFaultScope failing(fault);
      auto said = p.call(Json{{"op", "say"}, {"text", "hello"}});
      EXPECT_FALSE(said.ok());
    }
    p.later_write_is_kept("after the message, " + how);

    // A turn's records: the task, the turn, the messages.
    {
      DiskFaultScope failing(fault);
      p.run_turn(p.mayor, "plan the harvest");
    }
    p.later_write_is_kept("after the turn, " + how);

    // A tool's write: the model asks for the notes tool, and the disk fails
    // as the tool writes.
    agents::set_model_caller([fault, calls = 0](
                                 const Settings&, const providers::ModelRequest&,
                                 const CancelToken&) mutable -> Result<providers::ModelReply> {
      providers::ModelReply r;
      r.usage.input_tokens = 10;
      r.usage.output_tokens = 5;
      if (calls++ == 0) {
        set_disk_fault(fault);
        r.blocks.push_back(Block::ToolUse{"t1", "notes_write", Json{{"body", "remember this"}}});
        r.stop_reason = "tool_use";
      } else {
        r.blocks.push_back(Block::Text{"done"});
        r.stop_reason = "end_turn";
      }
      return r;
    });
    p.run_turn(p.helper, "write it down");
    set_disk_fault(DiskFault::none);
    agents::set_model_caller({});
    p.later_write_is_kept("after the tool, " + how);

    // The interface's own writes.
    {
      DiskFaultScope failing(fault);
      EXPECT_FALSE(p.call(Json{{"op", "set_notes"}, {"agent_id", p.mayor}, {"body", "lost"}}).ok());
      EXPECT_FALSE(p.call(Json{{"op", "create_project"}, {"name", "Lost"}}).ok());
    }
    p.later_write_is_kept("after the interface's writes, " + how);
    auto made = p.call(Json{{"op", "create_project"}, {"name", "Kept " + how}});
    ASSERT_TRUE(made.ok()) << made.error().render();
  }
  // Both projects made after the faults are listed, the lost ones are not.
  auto listed = p.call(Json{{"op", "projects"}});
  ASSERT_TRUE(listed.ok());
  std::string text = json_text(*listed);
  EXPECT_NE(text.find("Kept full"), std::string::npos) << text;
  EXPECT_NE(text.find("Kept failing"), std::string::npos) << text;
  EXPECT_EQ(text.find("Lost"), std::string::npos) << text;
}

// The data folder deleted while the program runs: the interface's writes and
// the human's message are refused in the program's own words, noticed at the
// write itself (long before the timer would look), and what was there is
// still shown.
TEST(DataFolderGone, TheInterfaceIsToldAndNothingIsAnsweredOk) {
  Program p;
  ASSERT_TRUE(p.call(Json{{"op", "set_notes"}, {"agent_id", p.mayor}, {"body", "kept"}}).ok());
  ::testing::internal::CaptureStderr();
  fs::remove_all(p.root);
  const Json writes[] = {
      Json{{"op", "say"}, {"text", "hello"}},
      Json{{"op", "set_notes"}, {"agent_id", p.mayor}, {"body", "lost"}},
      Json{{"op", "create_project"}, {"name", "Lost"}},
  };
  for (const Json& w : writes) {
    SCOPED_TRACE(json_text(w));
    auto answer = p.call(w);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().render().find(
                  "the data folder was moved or deleted; nothing is being saved"),
              std::string::npos)
        << answer.error().render();
  }
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the data folder was moved or deleted; nothing is being saved"),
            std::string::npos)
      << said;
  auto read = p.call(Json{{"op", "notes"}, {"agent_id", p.mayor}});
  ASSERT_TRUE(read.ok()) << read.error().render();
  EXPECT_EQ((*read)["body"], "kept");
}

}  // namespace
}  // namespace vorlen
