// The core state's connections over a database file: the write connection
// under its lock, which never keeps a transaction past the hold that began
// it; the read connections beside it, which answer while a long write holds
// the writer; their swap around a replaced file; and the watch that notices
// a data folder moved or deleted while the program runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/db/open.h"
#include "core/state/state.h"
#include "tests/base/temp_folder.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kPatience = 10s;

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().render());
  return std::move(r).value();
}
void must(Status s) {
  if (!s.ok()) throw std::runtime_error(s.error().render());
}

struct FileState {
  fs::path root;
  std::shared_ptr<CoreState> state;

  explicit FileState(const std::string& name, std::chrono::milliseconds check = kFileCheckInterval)
      : root(test_support::temp_folder("db-access", name) / "data") {
    fs::create_directories(root);
    CoreStateInit init;
    init.paths = Paths::under(root);
    init.file_check_interval = check;
    state = CoreState::create(must(db::open_database(root / "vorlen.sqlite")), std::move(init));
  }

  std::int64_t rows_seen_by_another(const std::string& key) {
    auto other = must(db::open_read_connection((root / "vorlen.sqlite").string()));
    return must(other.query_value<std::int64_t>("SELECT count(*) FROM kv WHERE key=?", {key}));
  }
};

TEST(WriteConnection, ATransactionLeftOpenIsRolledBackWhenTheLockGoes) {
  FileState f("left-open");
  ::testing::internal::CaptureStderr();
  {
    auto db = f.state->lock_db();
    must(db->exec("BEGIN"));
    must(db->exec("INSERT INTO kv(key, value) VALUES('abandoned', 'x')"));
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("left open"), std::string::npos);
  {
    auto db = f.state->lock_db();
    EXPECT_FALSE(db->in_transaction());
    must(db->exec("INSERT INTO kv(key, value) VALUES('later', 'x')"));
  }
  EXPECT_EQ(f.rows_seen_by_another("later"), 1);
  EXPECT_EQ(f.rows_seen_by_another("abandoned"), 0);
}

TEST(ReadConnections, AReadAnswersWhileALongWriteHoldsTheWriter) {
  FileState f("beside");
  must(f.state->lock_db()->exec("INSERT INTO kv(key, value) VALUES('a', 'old')"));
  std::promise<void> holding;
  std::promise<void> read_done;
  auto read_done_seen = read_done.get_future();
  // The writer holds the write connection in an open write transaction
  // until the read has answered (or, were the read to wait for it, until
  // it gives up).
  std::thread writer([&] {
    auto db = f.state->lock_db();
    auto tx = must(db::Transaction::begin(*db, true));
    must(db->exec("UPDATE kv SET value='new' WHERE key='a'"));
    holding.set_value();
    bool answered = read_done_seen.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the read waited for the writer";
    must(tx.commit());
  });
  holding.get_future().wait();
  {
    auto db = f.state->read_db();
    EXPECT_TRUE(db.is_read_only());
    // What was committed before the read, not the writer's open change.
    EXPECT_EQ(must(db->query_value<std::string>("SELECT value FROM kv WHERE key='a'")), "old");
    // A read connection does not write.
    EXPECT_FALSE(db->exec("INSERT INTO kv(key, value) VALUES('b', 'x')").ok());
  }
  read_done.set_value();
  writer.join();
  EXPECT_EQ(
      must(f.state->read_db()->query_value<std::string>("SELECT value FROM kv WHERE key='a'")),
      "new");
}

TEST(ReadConnections, AReadUnderTheWriteLockIsServedByTheWriteConnection) {
  FileState f("under-lock");
  auto db = f.state->lock_db();
  auto tx = must(db::Transaction::begin(*db));
  must(db->exec("INSERT INTO kv(key, value) VALUES('mine', 'x')"));
  // Neither waits for itself nor misses what its own transaction wrote.
  auto read = f.state->read_db();
  EXPECT_FALSE(read.is_read_only());
  EXPECT_EQ(must(read->query_value<std::int64_t>("SELECT count(*) FROM kv WHERE key='mine'")), 1);
}

TEST(ReadConnections, AnInMemoryDatabaseIsReadThroughTheWriteConnection) {
  CoreStateInit init;
  auto state = CoreState::create(must(db::open_memory_database()), std::move(init));
  must(state->lock_db()->exec("INSERT INTO kv(key, value) VALUES('m', 'x')"));
  auto read = state->read_db();
  EXPECT_FALSE(read.is_read_only());
  EXPECT_EQ(must(read->query_value<std::int64_t>("SELECT count(*) FROM kv WHERE key='m'")), 1);
}

TEST(ReadConnections, AtMostTheirNumberAreOpenAndAFullPoolWaits) {
  fs::path root = test_support::temp_folder("db-access", "most") / "data";
  fs::create_directories(root);
  CoreStateInit init;
  init.paths = Paths::under(root);
  init.read_connections = 2;
  auto state = CoreState::create(must(db::open_database(root / "vorlen.sqlite")), std::move(init));
  {
    auto a = state->read_db();
    auto b = state->read_db();
    EXPECT_EQ(state->read_pool().open_count(), 2u);
    auto third = std::async(std::launch::async, [&] {
      auto c = state->read_db();
      return c->query_value<std::int64_t>("SELECT 1").ok();
    });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(a); }
    ASSERT_EQ(third.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(third.get());
  }
  EXPECT_EQ(state->read_pool().open_count(), 2u);
}

TEST(ReadConnections, ASwapClosesThemAndTheyOpenOnTheNewFile) {
  FileState f("swap");
  must(f.state->lock_db()->exec("INSERT INTO kv(key, value) VALUES('which', 'first')"));
  EXPECT_EQ(
      must(f.state->read_db()->query_value<std::string>("SELECT value FROM kv WHERE key='which'")),
      "first");
  ASSERT_EQ(f.state->read_pool().open_count(), 1u);

  fs::path other = f.root.parent_path() / "other.sqlite";
  {
    auto second = must(db::open_database(other));
    must(second.exec("INSERT INTO kv(key, value) VALUES('which', 'second')"));
  }
  {
    auto db = f.state->swap_db();
    // No read connection is left on the old file while it is replaced.
    EXPECT_EQ(f.state->read_pool().open_count(), 0u);
    *db = must(db::open_database(other));
  }
  auto read = f.state->read_db();
  EXPECT_TRUE(read.is_read_only());
  EXPECT_EQ(must(read->query_value<std::string>("SELECT value FROM kv WHERE key='which'")),
            "second");
}

TEST(DataFolderWatch, WritesAreRefusedOnceTheFolderIsGoneAndTheTimerSaysSo) {
  FileState f("watch", 20ms);
  must(f.state->lock_db()->exec("INSERT INTO kv(key, value) VALUES('before', 'x')"));
  ::testing::internal::CaptureStderr();
  fs::remove_all(f.root);
  // Nothing writes: the timer notices on its own.
  // One capture for the whole wait: a line written between two captures
  // would go to the real standard error and be lost to the test.
  std::this_thread::sleep_for(2s);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the data folder was moved or deleted; nothing is being saved"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("nothing is being saved"), said.rfind("nothing is being saved"))
      << "said once";

  Status refused = f.state->lock_db()->exec("INSERT INTO kv(key, value) VALUES('after', 'x')");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().render(),
            "the data folder was moved or deleted; nothing is being saved");
  // What was there can still be shown.
  EXPECT_EQ(must(f.state->read_db()->query_value<std::int64_t>(
                "SELECT count(*) FROM kv WHERE key='before'")),
            1);
}

}  // namespace
}  // namespace vorlen
