// A load that fails once work has stopped, with the turn engine running: the
// old village stays and works on. A step made to fail by the load's test
// hook, and a disk with no room at all (the faulty file system in front of
// the real one), under which the old file cannot even be opened again.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/pending.h"
#include "core/agents/routing.h"
#include "core/agents/states.h"
#include "core/agents/worker.h"
#include "core/backup/backup_internal.h"
#include "core/backup/load_swap.h"
#include "core/backup/saves.h"
#include "core/db/pending_says.h"
#include "core/platform/os_error.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/vorlen/vorlen.h"
#include "tests/agents/engine_fixture.h"
#include "tests/db/fault_vfs.h"

namespace vorlen::backup {
namespace {

namespace fs = std::filesystem;
using agents::testing::kPatience;
using agents::testing::must;
using test_support::DiskFault;
using test_support::set_disk_fault;

// A running village on a database file behind the faulty file system, with
// a save of it taken as "Then" and the village renamed "Now" since, and the
// load services the program installs.
struct Village : agents::testing::Engine {
  std::string save;

  Village() : Engine(without_fault(), true, true) {
    LoadServices s;
    s.stop_all = agents::stop_all_keeping_says;
    s.forget_owed_stops = agents::forget_owed_stops;
    s.start_agent_workers = agents::start_agent_workers;
    set_load_services(std::move(s));
    fs::create_directories(state->paths.saves);
    sql("UPDATE vorlens SET name='Then'");
    save = must(save_village(*state, "then"));
    sql("UPDATE vorlens SET name='Now'");
  }
  ~Village() {
    detail::set_fault_hook({});
    set_disk_fault(DiskFault::none);
    set_load_services({});
  }

  static std::string without_fault() {
    set_disk_fault(DiskFault::none);
    return "daily_budget = 5.0\n";
  }

  // Makes `step` of the next load fail as a full disk would, and runs `also`
  // when it does.
  void fail_at(std::string step, std::function<void()> also = {}) {
    detail::set_fault_hook([step, also](std::string_view at) -> Status {
      if (at != step) return ok_status();
      if (also) also();
      return os_error(ENOSPC);
    });
  }

  std::string village() { return value<std::string>("SELECT group_concat(name) FROM vorlens"); }

  // The human's messages in the Mayor's chat and how many answers it holds.
  std::vector<std::string> said_in_chat() {
    std::vector<std::string> out;
    for (const auto& m : messages_of(mayor)) {
      if (m.role == "user" && m.kind == "human") out.push_back(m.text);
    }
    return out;
  }
  std::size_t answers() {
    std::size_t n = 0;
    for (const auto& m : messages_of(mayor)) n += m.role == "assistant";
    return n;
  }

  // Says each text and waits until the Mayor has answered all of them.
  void say_and_wait(const std::vector<std::string>& texts) {
    std::size_t before = answers();
    for (const auto& t : texts) {
      auto r = agents::say(*state, std::nullopt, t, {});
      ASSERT_TRUE(r.ok()) << t << ": " << r.error().render();
    }
    wait_until([&] { return answers() >= before + texts.size(); });
  }

  // The program's names of a load left in the data folder.
  std::vector<std::string> load_leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".load")) out.push_back(n);
    }
    return out;
  }
};

Result<Json> run(Village& v, const Json& request) {
  auto rpc = read_rpc_text(request.dump());
  if (!rpc.ok()) return rpc.error();
  return rpc::dispatch_rpc(v.state, std::move(rpc).value());
}

std::string error_of(const Status& r) { return r.ok() ? "<ok>" : r.error().render(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().render();
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Whichever step fails, the person hears the load's error, the village from
// before is the one in place, and its agents answer again: a message kept
// waiting when the load began and each message said after the failure are
// answered, in the order they were said.
TEST(FailedLoad, TheOldVillageWorksOnWhicheverStepFails) {
  for (std::string step : {"load: mark", "load: set aside", "load: open", "load: settle"}) {
    Village v;
    v.say_and_wait({"before the load"});
    // A message answered "ok" that waits in the store for its turn when the
    // load begins: kept while the Mayor has no worker to take it.
    v.state->clear_agent_slots();
    {
      auto db = v.state->lock_db();
      must(db::insert_pending_say(*db, v.mayor, "kept while the load ran"));
    }
    v.fail_at(step);
    Status loaded = load_village(*v.state, v.save);
    EXPECT_TRUE(has(error_of(loaded), "No space left on device"))
        << step << ": " << error_of(loaded);
    EXPECT_EQ(v.village(), "Now") << step;
    EXPECT_EQ(v.load_leftovers(), std::vector<std::string>{}) << step;

    // The kept message goes on first, then the new ones in the order said.
    std::size_t before = v.answers();
    v.say_and_wait({"first after", "second after", "third after"});
    v.wait_until([&] { return v.answers() >= before + 4; });
    EXPECT_EQ(v.said_in_chat(),
              (std::vector<std::string>{"before the load", "kept while the load ran", "first after",
                                        "second after", "third after"}))
        << step;
    // A load that then succeeds is not held by the one that failed.
    detail::set_fault_hook({});
    must(load_village(*v.state, v.save));
    EXPECT_EQ(v.village(), "Then") << step;
    v.say_and_wait({"after the load"});
  }
}

// The disk is so full at the marker that the old file cannot be opened
// again. Nothing is served from a stand-in meanwhile: every read and write
// is refused with the reason and what to do, no save or backup is written.
// Once there is room, the village opens by itself, with everything that
// was answered before the load, and its agents answer again.
TEST(FailedLoad, AVillageThatCannotBeOpenedAgainRefusesEverythingUntilItOpens) {
  Village v;
  v.say_and_wait({"kept before the load"});
  v.fail_at("load: mark", [] { set_disk_fault(DiskFault::no_room); });
  Status loaded = load_village(*v.state, v.save);
  EXPECT_TRUE(has(error_of(loaded), "No space left on device")) << error_of(loaded);
  EXPECT_TRUE(has(error_of(loaded), kVillageNotReopened)) << error_of(loaded);

  auto refused = [&](const std::string& what, const std::string& error) {
    EXPECT_TRUE(has(error, kVillageNotReopened)) << what << ": " << error;
  };
  refused("say", error_of(agents::say(*v.state, std::nullopt, "while closed", {})));
  refused("snapshot", error_of(run(v, {{"op", "snapshot"}})));
  refused("save", error_of(run(v, {{"op", "save"}, {"name", "empty"}})));
  refused("export", error_of(run(v, {{"op", "export_backup"}})));
  refused(
      "a write",
      error_of(v.state->lock_db()->execute("INSERT INTO kv (key, value) VALUES ('lost', 'x')")));
  refused("another load", error_of(load_village(*v.state, v.save)));
  // Nothing of an empty village was written anywhere.
  std::vector<std::string> saves;
  for (const auto& e : fs::directory_iterator(v.state->paths.saves)) {
    saves.push_back(e.path().filename().string());
  }
  EXPECT_EQ(saves, std::vector<std::string>{v.save});
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(v.root / "backups", ec)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".dunmir")) << e.path();
  }

  // Room again: a retry in the background opens the village and starts
  // its workers, then says so.
  set_disk_fault(DiskFault::none);
  v.events_until([](const Event& e) { return e.type() == "reloaded"; });
  EXPECT_FALSE(v.state->lock_db()->refuses_all());
  EXPECT_EQ(v.village(), "Now");
  EXPECT_EQ(v.value<std::int64_t>("SELECT count(*) FROM kv WHERE key='lost'"), 0);
  v.say_and_wait({"after the disk had room"});
  EXPECT_EQ(v.said_in_chat(),
            (std::vector<std::string>{"kept before the load", "after the disk had room"}));
  EXPECT_EQ(v.load_leftovers(), std::vector<std::string>{});
}

// The save's copy is in the village's place when its open fails, and it can
// neither leave nor let the village set aside take its place again (an
// input/output error on that name): nothing is served from the copy, the
// running program refuses everything while its retries keep failing, and
// the next start puts back the village with everything answered before the
// load. The old run's retry then finds it in place and opens it too.
TEST(FailedLoad, ASaveCopyStuckInTheVillagesPlaceIsNeverServed) {
  Village v;
  v.say_and_wait({"answered before the load"});
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> starting{false};
  std::atomic<int> put_backs{0};
  detail::set_fault_hook([&](std::string_view at) -> Status {
    if (at == "load: open") return os_error(EIO);
    if (at != "load: put back") return ok_status();
    ++put_backs;
    // Only the next start, on this thread, gets past it.
    if (starting && std::this_thread::get_id() == main_thread) return ok_status();
    return os_error(EIO);
  });
  Status loaded = load_village(*v.state, v.save);
  EXPECT_TRUE(has(error_of(loaded), "Input/output error")) << error_of(loaded);
  EXPECT_TRUE(has(error_of(loaded), kVillageNotReopened)) << error_of(loaded);

  // Refused, before and after a retry that could not put the village back.
  for (int retries : {0, 1}) {
    v.wait_until([&] { return put_backs.load() >= 1 + retries; });
    auto read = [&] {
      auto db = v.state->read_db();
      return db->query_value<std::string>("SELECT group_concat(name) FROM vorlens");
    }();
    EXPECT_TRUE(has(error_of(read), kVillageNotReopened)) << error_of(read);
    EXPECT_TRUE(has(error_of(run(v, {{"op", "snapshot"}})), kVillageNotReopened));
    EXPECT_TRUE(has(error_of(agents::say(*v.state, std::nullopt, "while refused", {})),
                    kVillageNotReopened));
  }

  // The next start: the village from before, with what was answered in it.
  starting = true;
  auto started = open_vorlen(Paths::under(v.root));
  ASSERT_TRUE(started.ok()) << started.error().render();
  {
    auto db = (*started)->lock_db();
    EXPECT_EQ(must(db->query_value<std::string>("SELECT group_concat(name) FROM vorlens")), "Now");
    EXPECT_EQ(must(db->query_value<std::int64_t>(
                  "SELECT count(*) FROM messages WHERE text='answered before the load'")),
              1);
  }
  started->reset();
  EXPECT_EQ(v.load_leftovers(), std::vector<std::string>{});

  // The old run's retry, no longer held, opens the village now in place.
  detail::set_fault_hook({});
  v.events_until([](const Event& e) { return e.type() == "reloaded"; });
  EXPECT_EQ(v.village(), "Now");
  v.say_and_wait({"after the village came back"});
}

// A load reads the save into a copy beside the village in place. A disk
// without room for it, before the reading or once it fills during it, is
// told as such, with what is needed where; the copy goes, the village in
// place stays and works on, and a load with room goes through.
TEST(FailedLoad, WithoutRoomTheLoadSaysWhatItNeedsAndLeavesNothing) {
  struct Case {
    std::string what;
    bool short_before;
  };
  for (const Case& c : {Case{"short before the reading", true}, Case{"filled during it", false}}) {
    SCOPED_TRACE(c.what);
    Village v;
    if (c.short_before) {
      detail::set_free_bytes_probe(
          [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{2'000'000}; });
    } else {
      set_disk_fault(DiskFault::full);
    }
    Status loaded = load_village(*v.state, v.save);
    set_disk_fault(DiskFault::none);
    detail::set_free_bytes_probe({});
    const std::string text = error_of(loaded);
    EXPECT_TRUE(text.starts_with("there isn't room on this disk to load that save: it needs "))
        << text;
    EXPECT_TRUE(has(text, " MB free in " + v.root.string() + " and only ")) << text;
    EXPECT_TRUE(has(text, " MB are free there; the village in place is as it was")) << text;
    if (c.short_before) {
      EXPECT_TRUE(has(text, "only 2 MB are free")) << text;
    }
    EXPECT_EQ(v.load_leftovers(), std::vector<std::string>{});
    EXPECT_EQ(v.village(), "Now");
    v.say_and_wait({"after the failed load"});
    must(load_village(*v.state, v.save));
    EXPECT_EQ(v.village(), "Then");
  }
}

// On a small disk a load takes no more room than it asks for: a save of
// 130 MB (five uploads' texts of 25 MiB each) with just above what the
// check asks free is loaded whole; with just below, the load is refused
// before it writes, telling the room free as it is. The disk's room is the
// faulty file system's.
TEST(FailedLoad, OnASmallDiskTheLoadFitsTheRoomItAsksFor) {
  constexpr std::int64_t kText = 26'214'400;
  for (const std::int64_t beyond : {std::int64_t{1'000'000}, std::int64_t{-1'000'000}}) {
    SCOPED_TRACE(beyond > 0 ? "just above what it asks" : "just below what it asks");
    Village v;
    v.sql(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, "
        "created_at) WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < "
        "5) SELECT 1, 1, 'big-' || i || '.csv', 'text', 'attachments/1/' || i || '-big.csv', " +
        std::to_string(kText) + ", replace(hex(zeroblob(" + std::to_string(kText / 2) +
        ")), '0', char(96 + i)), 't' FROM r");
    const std::string save = must(save_village(*v.state, "large"));
    const std::uint64_t needed = detail::room_for_rows(v.state->paths.saves / save);
    const std::uint64_t room = needed + beyond;
    detail::set_free_bytes_probe(
        [](const fs::path&) -> Result<std::uint64_t> { return test_support::disk_room_left(); });
    test_support::set_disk_room(room);
    const long refused = test_support::refused_writes();
    Status loaded = load_village(*v.state, save);
    const std::uint64_t used = test_support::disk_room_most_used();
    test_support::set_disk_room(std::nullopt);
    detail::set_free_bytes_probe({});
    EXPECT_EQ(test_support::refused_writes(), refused) << "a write met the full disk";
    if (beyond < 0) {
      EXPECT_EQ(error_of(loaded), "there isn't room on this disk to load that save: it needs " +
                                      std::to_string((needed + 999'999) / 1'000'000) +
                                      " MB free in " + v.root.string() + " and only " +
                                      std::to_string(room / 1'000'000) +
                                      " MB are free there; the village in place is as it was");
      EXPECT_EQ(v.load_leftovers(), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().render();
    EXPECT_LE(used, room);
    EXPECT_EQ(v.value<std::int64_t>("SELECT count(*) FROM attachments WHERE length(text) = " +
                                    std::to_string(kText)),
              5);
  }
}

// STOP ALL while the village is refused after a failed load cannot remove
// the messages kept waiting for their turns, yet none of them runs once the
// village opens: the person hears "stopped by the human" for each, and what
// they say after it is answered.
TEST(FailedLoad, AStopAllWhileTheVillageIsRefusedHoldsOnceItOpens) {
  Village v;
  v.say_and_wait({"answered before the load"});
  v.state->clear_agent_slots();
  const std::vector<std::string> kept = {"kept one", "kept two", "kept three"};
  {
    auto db = v.state->lock_db();
    for (const auto& text : kept) must(db::insert_pending_say(*db, v.mayor, text));
  }
  v.fail_at("load: mark", [] { set_disk_fault(DiskFault::no_room); });
  Status loaded = load_village(*v.state, v.save);
  ASSERT_TRUE(has(error_of(loaded), kVillageNotReopened)) << error_of(loaded);

  auto stopped = run(v, {{"op", "stop_all"}});
  EXPECT_TRUE(stopped.ok()) << error_of(stopped);

  set_disk_fault(DiskFault::none);
  auto seen = v.events_until([](const Event& e) { return e.type() == "reloaded"; });
  std::size_t told = 0;
  for (const Event& e : seen) {
    told += e.type() == "notice" && e.json["text"] == agents::kStoppedByHuman;
  }
  EXPECT_EQ(told, kept.size());
  EXPECT_EQ(v.value<std::int64_t>("SELECT count(*) FROM pending_says"), 0);
  EXPECT_FALSE(fs::exists(v.root / agents::kStoppedSaysNote));
  v.say_and_wait({"after the stop"});
  EXPECT_EQ(v.said_in_chat(),
            (std::vector<std::string>{"answered before the load", "after the stop"}));
}

// Once the loaded village is in place the load holds: a failure of what
// follows it (the workers' start, the allowance check) leaves the load
// answered "ok", is told in a notice, and skips nothing else that follows.
TEST(FailedLoad, AFailureAfterTheLoadHeldIsToldAndTheLoadIsOk) {
  struct Case {
    bool workers_fail;
    std::string_view told;
  };
  for (const Case& c : {Case{true, kWorkersNotStarted}, Case{false, kAllowanceNotChecked}}) {
    Village v;
    LoadServices s = detail::installed_load_services();
    int checked = 0;
    if (c.workers_fail) {
      s.start_agent_workers = [](CoreState&) -> Status { return Error("no worker for you"); };
    }
    s.halt_if_spent = [&checked, &c](CoreState&) -> Status {
      ++checked;
      if (c.workers_fail) return ok_status();
      return Error("no allowance for you");
    };
    set_load_services(s);

    Status loaded = load_village(*v.state, v.save);
    EXPECT_TRUE(loaded.ok()) << c.told << ": " << error_of(loaded);
    EXPECT_EQ(v.village(), "Then") << c.told;
    EXPECT_EQ(v.load_leftovers(), std::vector<std::string>{}) << c.told;
    EXPECT_EQ(checked, 1) << c.told;
    auto seen = v.events_until([](const Event& e) { return e.type() == "reloaded"; });
    std::vector<std::string> notices;
    for (const Event& e : seen) {
      if (e.type() == "notice") notices.push_back(e.json["text"].get<std::string>());
    }
    ASSERT_EQ(notices.size(), 1u) << c.told;
    EXPECT_TRUE(notices[0].starts_with(c.told)) << notices[0];
    EXPECT_TRUE(has(notices[0], "for you")) << notices[0];
    if (!c.workers_fail) v.say_and_wait({"after the load"});
  }
}

}  // namespace
}  // namespace vorlen::backup
