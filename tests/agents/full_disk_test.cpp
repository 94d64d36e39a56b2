// The human's answered messages across a disk that fills up while they wait
// and while turns run: none is lost or stored twice, a turn the full disk
// cut off is closed as failed, and the backlog moves again as soon as there
// is room. The full disk is a SQLite file system in front of the real one
// whose writes fail while the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/agents/pending.h"
#include "core/agents/routing.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/db/pending_says.h"
#include "engine_fixture.h"
#include "tests/db/fault_vfs.h"

namespace vorlen::agents::testing {
namespace {

using test_support::DiskFault;
using test_support::refused_writes;
using test_support::set_disk_fault;

// An engine on a database file behind the faulty file system, which lets
// every write through until a test fills the disk.
struct OnDisk : Engine {
  OnDisk() : Engine(with_faulty_disk(), true, true) {}
  ~OnDisk() { set_disk_fault(DiskFault::none); }

  static std::string with_faulty_disk() {
    set_disk_fault(DiskFault::none);
    return "daily_budget = 5.0\n";
  }

  std::int64_t kept() { return value<std::int64_t>("SELECT count(*) FROM pending_says"); }
  std::int64_t running() {
    return value<std::int64_t>("SELECT count(*) FROM turns WHERE status='running'");
  }

  // The human's messages in the Mayor's chat, in the order they were stored.
  std::vector<std::string> in_chat() {
    std::vector<std::string> out;
    for (const auto& m : messages_of(mayor)) {
      if (m.role == "user" && m.kind == "human") out.push_back(m.text);
    }
    return out;
  }
  // The messages the fault petitions carry.
  std::vector<std::string> in_faults() {
    auto db = state->lock_db();
    auto rows = must(db->query_all(
        "SELECT json_extract(detail,'$.message') FROM petitions WHERE kind='fault' ORDER BY id"));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(must(r.get<std::string>(0)));
    return out;
  }

  // Fills the disk until the engine has met it `writes` times, then frees it.
  void fill_disk_for(long writes) {
    long before = refused_writes();
    set_disk_fault(DiskFault::full);
    wait_until([&] { return refused_writes() >= before + writes; });
    set_disk_fault(DiskFault::none);
  }
};

std::map<std::string, int> counts(const std::vector<std::string>& texts) {
  std::map<std::string, int> out;
  for (const auto& t : texts) ++out[t];
  return out;
}

TEST(FullDiskUnderWork, EveryAnsweredSayArrivesOnceAndTheBacklogMovesWhenRoomComesBack) {
  OnDisk e;
  providers::set_rehearsal_pacing({std::chrono::milliseconds(1), {}});
  std::vector<std::string> said;
  for (int i = 0; i < 300; ++i) {
    said.push_back("note " + std::to_string(1000 + i));
    must(say(*e.state, std::nullopt, said.back(), {}));
  }
  // The disk fills while the backlog is worked through, turns meet it.
  e.fill_disk_for(8);

  // 300 turns on a disk shared with a second suite took past 20 s.
  const auto backlog = std::chrono::minutes(2);
  e.wait_until([&] { return e.kept() == 0 && e.running() == 0; }, backlog);
  e.wait_until([&] { return e.in_chat().size() + e.in_faults().size() >= said.size(); }, backlog);
  auto chat = e.in_chat();
  auto chat_counts = counts(chat);
  auto fault_counts = counts(e.in_faults());
  // A turn that failed after storing its message names it in its fault too.
  for (const auto& text : said) {
    EXPECT_LE(chat_counts[text], 1) << text;
    EXPECT_LE(fault_counts[text], 1) << text;
    EXPECT_GE(chat_counts[text] + fault_counts[text], 1) << text;
  }
  // Those that reached the chat came in the order they were said.
  std::vector<std::string> in_order;
  for (const auto& text : said) {
    if (chat_counts[text]) in_order.push_back(text);
  }
  EXPECT_EQ(chat, in_order);
  EXPECT_EQ(e.running(), 0);
}

TEST(FullDiskUnderWork, ATurnCutOffByTheFullDiskClosesAsFailedAndWhatWaitsRunsInOrder) {
  OnDisk e;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> calls{0};
  // The first reply comes with the disk full: the turn cannot store it.
  set_model_caller([&, gate](const Settings&, const providers::ModelRequest&,
                             const CancelToken&) -> Result<providers::ModelReply> {
    if (calls.fetch_add(1) == 0) {
      gate.wait_for(kPatience);
      set_disk_fault(DiskFault::full);
      return reply_of({Block::Text{"first answer"}});
    }
    return reply_of({Block::Text{"ok"}});
  });
  for (const char* text : {"one", "two", "three"}) must(say(*e.state, std::nullopt, text, {}));
  // The reply, the turn's end and the fault are refused; then there is room.
  long before = refused_writes();
  go.set_value();
  e.wait_until([&] { return refused_writes() >= before + 4; });
  set_disk_fault(DiskFault::none);

  e.wait_until([&] { return e.kept() == 0 && e.in_chat().size() == 3; });
  e.wait_until([&] { return e.running() == 0; });
  EXPECT_EQ(e.in_chat(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(e.in_faults(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(e.value<std::string>("SELECT status FROM turns ORDER BY id LIMIT 1"), "failed");
  EXPECT_EQ(e.value<std::int64_t>("SELECT count(*) FROM turns WHERE status='done'"), 2);
}

TEST(FullDiskUnderWork, AFailedTurnLetsItsMessageGoOnlyWithTheFaultThatCarriesIt) {
  OnDisk e;
  // The turn fails before it stores the message, and the fault that would
  // carry it cannot be stored either.
  std::atomic<bool> failing{true};
  ChatServices chat;
  chat.shared_context_block = [&](CoreState&, std::int64_t, std::int64_t,
                                  const std::string& line) -> Result<std::string> {
    if (failing.load() && line.find("hello") != std::string::npos) {
      return Error("the shared notes could not be read");
    }
    return line;
  };
  set_chat_services(chat);
  e.sql(
      "CREATE TRIGGER no_faults BEFORE INSERT ON petitions WHEN NEW.kind='fault' "
      "BEGIN SELECT RAISE(ABORT, 'no room for faults'); END;");
  must(say(*e.state, std::nullopt, "hello", {}));
  must(say(*e.state, std::nullopt, "after", {}));
  e.wait_until([&] { return e.in_chat() == std::vector<std::string>{"after"}; });
  e.wait_until([&] { return e.running() == 0; });
  // Neither in the chat nor in a fault: still kept.
  EXPECT_EQ(e.kept(), 1);

  // The next start runs it.
  failing = false;
  e.sql("DROP TRIGGER no_faults;");
  e.state->clear_agent_slots();
  must(start_turn_engine(*e.state));
  e.wait_until([&] { return e.kept() == 0 && e.in_chat().size() == 2; });
  EXPECT_EQ(e.in_chat(), (std::vector<std::string>{"after", "hello"}));
}

// STOP ALL on a full disk cannot remove the messages kept waiting for their
// turns; none of them runs all the same, whether the disk has room again by
// the time the workers take messages (they go before any worker starts) or
// is still full (each worker refuses them). The person hears "stopped by the
// human" for each, what they say after it is answered, and the next start
// removes what could not be removed yet.
TEST(FullDiskUnderWork, AStopAllTheDiskRefusedStillStopsEveryMessageSaidBeforeIt) {
  for (bool room_first : {true, false}) {
    SCOPED_TRACE(room_first ? "room before the workers start" : "still full when they start");
    OnDisk e;
    e.state->clear_agent_slots();
    const std::vector<std::string> kept = {"kept one", "kept two", "kept three"};
    {
      auto db = e.state->lock_db();
      for (const auto& text : kept) must(db::insert_pending_say(*db, e.mayor, text));
    }
    set_disk_fault(DiskFault::full);
    EXPECT_TRUE(stop_all_request(*e.state).ok());
    EXPECT_EQ(e.kept(), 3);

    if (room_first) set_disk_fault(DiskFault::none);
    must(start_agent_workers(*e.state));
    std::size_t told = 0;
    e.events_until([&](const Event& ev) {
      told += ev.type() == "notice" && ev.json["text"] == kStoppedByHuman;
      return told == kept.size();
    });
    set_disk_fault(DiskFault::none);
    std::size_t before = e.messages_of(e.mayor).size();
    must(say(*e.state, std::nullopt, "after the stop", {}));
    e.wait_until([&] { return e.messages_of(e.mayor).size() >= before + 2; });
    EXPECT_EQ(e.in_chat(), std::vector<std::string>{"after the stop"});

    // The next start, on the same data folder.
    e.state->clear_agent_slots();
    CoreStateInit init;
    init.paths = Paths::under(e.root);
    auto next =
        CoreState::create(must(db::open_database(e.root / "vorlen.sqlite")), std::move(init));
    must(start_turn_engine(*next));
    {
      auto db = next->lock_db();
      EXPECT_EQ(must(db->query_value<std::int64_t>("SELECT count(*) FROM pending_says")), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(e.root / kStoppedSaysNote));
    next->clear_agent_slots();
    EXPECT_EQ(e.in_chat(), std::vector<std::string>{"after the stop"});
  }
}

}  // namespace
}  // namespace vorlen::agents::testing
