// A restored village that no start can open gives way to the village it
// replaced. The undoing is made of renames; a stop after any of them is
// finished by the next start, which ends with the person's village and
// every folder of theirs back in place, the restored village kept aside,
// and says that the restore was undone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/agents/worker.h"
#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/saves.h"
#include "core/db/kv.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"
#include "core/vorlen/vorlen.h"
#include "tests/backup/backup_fixture.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::backup::undone_restore_test {
namespace {

using testing::DataFolder;
using testing::must;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

// The person's village with a file in each of their folders, and a restore
// staged over it whose village holds a value of a type its column never
// holds, marked as read as rows (as a version that read rows but not their
// types marked it): the start that applies it can't open it.
void stage_unopenable_restore(DataFolder& data) {
  data.found("Oakhold");
  must(save_village(data.state(), "mine"));
  write_bytes(data.paths().workspaces / "1-mayor" / "ours.md", "our work");
  write_bytes(data.dir() / "attachments" / "h.txt", "our attachment");
  write_bytes(data.dir() / "kept" / "k.txt", "our kept file");
  const std::string staged = must(save_village(data.state(), "staged"));
  {
    auto c = must(db::Connection::open((data.paths().saves / staged).string()));
    must(c.exec("UPDATE vorlens SET name='Elsewhere', created_at=CAST(created_at AS BLOB)"));
  }
  data.close_state();
  const fs::path pending = data.dir() / kPending;
  fs::create_directories(pending);
  fs::rename(data.paths().saves / staged, pending / "vorlen.sqlite");
  write_bytes(pending / kRowsRead, "");
  write_bytes(pending / "files" / "workspaces" / "1-mayor" / "w.md", "their work");
  write_bytes(pending / "files" / "attachments" / "t.txt", "their attachment");
  write_bytes(pending / "files" / "saves" / "theirs.vorlen", "their save");
}

OpenHooks restoring_hooks() {
  OpenHooks hooks;
  hooks.apply_pending_restore = [](const Paths& p) { return apply_pending_restore(p); };
  return hooks;
}

std::vector<std::string> named(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// The start after the stop: the person's village and folders in place, the
// restored ones kept in one folder aside, nothing left to undo, and the
// start and the page say so. Their own save loads.
void expect_given_way(const fs::path& root) {
  const Paths paths = Paths::under(root);
  ::testing::internal::CaptureStderr();
  auto started = open_vorlen(paths, restoring_hooks());
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().render() << "\n" << said;
  const std::shared_ptr<CoreState> state = *started;

  EXPECT_EQ(read_bytes(paths.workspaces / "1-mayor" / "ours.md"), "our work");
  EXPECT_EQ(read_bytes(root / "attachments" / "h.txt"), "our attachment");
  EXPECT_EQ(read_bytes(root / "kept" / "k.txt"), "our kept file");
  EXPECT_EQ(named(paths.saves, "mine").size(), 1u)
      << ::testing::PrintToString(names_in(paths.saves));
  for (const fs::path& theirs : {paths.workspaces / "1-mayor" / "w.md",
                                 root / "attachments" / "t.txt", paths.saves / "theirs.vorlen"}) {
    EXPECT_FALSE(fs::exists(theirs)) << theirs;
  }
  const std::vector<std::string> refused = named(root / "backups", "refused-restore-");
  ASSERT_EQ(refused.size(), 1u) << ::testing::PrintToString(names_in(root / "backups"));
  const fs::path aside = root / "backups" / refused[0];
  EXPECT_TRUE(fs::exists(aside / "vorlen.sqlite"));
  EXPECT_EQ(read_bytes(aside / "workspaces" / "1-mayor" / "w.md"), "their work");
  EXPECT_EQ(read_bytes(aside / "attachments" / "t.txt"), "their attachment");
  EXPECT_EQ(read_bytes(aside / "saves" / "theirs.vorlen"), "their save");
  // The folder the restore put the person's village in keeps none of it.
  for (const std::string& replaced : named(root / "backups", kReplacedPrefix)) {
    EXPECT_EQ(names_in(root / "backups" / replaced), std::vector<std::string>{}) << replaced;
  }
  EXPECT_FALSE(fs::exists(root / kGivingWay));
  EXPECT_FALSE(fs::exists(root / kRestoreUnproven));

  EXPECT_NE(said.find("the restored village could not be opened ("), std::string::npos) << said;
  std::optional<std::string> notice;
  {
    auto db = state->lock_db();
    EXPECT_EQ(must(db->query_value<std::string>("SELECT name FROM vorlens")), "Oakhold");
    notice = must(db::kv_get(*db, db::kRestoreGaveWayKey));
  }
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->find("the village it replaced is back in its place"), std::string::npos)
      << *notice;
  EXPECT_NE(notice->find(aside.string()), std::string::npos) << *notice;
  agents::install_snapshot_readers();
  auto snapshot = rpc::dispatch_rpc(state, must(read_rpc(Json{{"op", "snapshot"}})));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().render();
  EXPECT_EQ((*snapshot)["restore_gave_way"], *notice);
  must(load_village(*state, named(paths.saves, "mine")[0]));
  state->clear_agent_slots();
}

struct Seams {
  ~Seams() { detail::set_step_hook({}); }
};

TEST(UndoneRestore, AStopAfterAnyStepOfTheUndoingIsFinishedByTheNextStart) {
  set_load_services({});
  Seams seams;
  // How many steps the undoing takes, run whole.
  int steps = 0;
  {
    DataFolder data("undone-whole");
    stage_unopenable_restore(data);
    detail::set_step_hook([&](std::string_view at) {
      if (at == kGivingWayStep) ++steps;
    });
    ::testing::internal::CaptureStderr();
    auto started = open_vorlen(data.paths(), restoring_hooks());
    ::testing::internal::GetCapturedStderr();
    detail::set_step_hook({});
    ASSERT_TRUE(started.ok()) << started.error().render();
    (*started)->clear_agent_slots();
  }
  // The record, the restored database and three folders aside, four
  // folders and the database back, the mark of the restore gone.
  ASSERT_GE(steps, 11);

  for (int stop = 1; stop <= steps; ++stop) {
    SCOPED_TRACE("stopped after step " + std::to_string(stop));
    DataFolder data("undone-" + std::to_string(stop));
    stage_unopenable_restore(data);
    const fs::path stopped = testing::fresh_folder("undone-stopped-" + std::to_string(stop));
    fs::remove_all(stopped);
    int at_step = 0;
    detail::set_step_hook([&](std::string_view at) {
      if (at == kGivingWayStep && ++at_step == stop) {
        fs::copy(data.dir(), stopped, fs::copy_options::recursive);
      }
    });
    ::testing::internal::CaptureStderr();
    {
      auto started = open_vorlen(data.paths(), restoring_hooks());
      ::testing::internal::GetCapturedStderr();
      detail::set_step_hook({});
      ASSERT_TRUE(started.ok()) << started.error().render();
      (*started)->clear_agent_slots();
    }
    ASSERT_TRUE(fs::exists(stopped / kGivingWay));
    expect_given_way(stopped);
    std::error_code ec;
    fs::remove_all(stopped, ec);
  }
}

// A record of the undoing that is not as Dunmir writes it moves nothing:
// the start says which file it is, and where the person's village is kept.
TEST(UndoneRestore, ARecordNotAsWrittenMovesNothing) {
  for (const std::string record :
       {"", "{", R"({"replaced":"../..","refused":"refused-restore-1","back":[],"why":""})",
        R"({"replaced":"replaced-1","refused":"refused-restore-1","back":["../x"],"why":""})"}) {
    SCOPED_TRACE(record);
    DataFolder data("undone-record");
    data.found("Oakhold");
    data.close_state();
    write_bytes(data.dir() / kGivingWay, record);
    const std::string village = read_bytes(data.paths().db_path);
    auto started = open_vorlen(data.paths(), restoring_hooks());
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().render().find(kGivingWay), std::string::npos)
        << started.error().render();
    EXPECT_EQ(read_bytes(data.paths().db_path), village);
    EXPECT_EQ(read_bytes(data.dir() / kGivingWay), record);
    EXPECT_EQ(named(data.dir() / "backups", "refused-restore-"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vorlen::backup::undone_restore_test
