// What a failed write leaves behind: after a commit that the disk refused
// (full, or failing), no transaction stays open, and the writes that follow
// are committed, seen by another connection and kept by the file. And a
// database whose folder was moved or deleted refuses writes with the
// program's own words, but goes on reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/db/kv.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/db/stores.h"
#include "tests/db/db_fixture.h"
#include "tests/db/fault_vfs.h"

namespace vorlen::db {
namespace {

namespace fs = std::filesystem;
using test_support::DiskFault;
using test_support::DiskFaultScope;
using test_support::set_disk_fault;
using testing::must;

struct FileDb {
  fs::path folder;
  fs::path path;
  Connection c;

  explicit FileDb(const std::string& name)
      : folder(testing::temp_folder(name)),
        path(folder / "vorlen.sqlite"),
        c(must(open_database(path))) {
    must(add_stock(c, 1, "hay", 100));
  }

  std::int64_t seen_by_another(const std::string& key) {
    Connection other = must(Connection::open(path.string(), OpenOptions{.read_only = true}));
    return must(other.query_value<std::int64_t>("SELECT count(*) FROM kv WHERE key=?", {key}));
  }
};

// The kinds of transaction the store uses, each writing one kv row.
struct Kind {
  const char* name;
  std::function<Status(Connection&, const std::string&)> write;
};

Status kv_row(Connection& c, const std::string& key) {
  VORLEN_TRY(c.execute("INSERT INTO kv(key, value) VALUES(?, 'x')", {key}));
  return ok_status();
}

const Kind kKinds[] = {
    {"transaction",
     [](Connection& c, const std::string& key) -> Status {
       auto tx = VORLEN_TRY(Transaction::begin(c));
       VORLEN_TRY(kv_row(c, key));
       return tx.commit();
     }},
    {"immediate transaction",
     [](Connection& c, const std::string& key) -> Status {
       auto tx = VORLEN_TRY(Transaction::begin(c, true));
       VORLEN_TRY(kv_row(c, key));
       return tx.commit();
     }},
    {"savepoint",
     [](Connection& c, const std::string& key) -> Status {
       auto sp = VORLEN_TRY(Savepoint::begin(c, "outer"));
       VORLEN_TRY(kv_row(c, key));
       return sp.release();
     }},
    {"savepoint inside a savepoint",
     [](Connection& c, const std::string& key) -> Status {
       auto outer = VORLEN_TRY(Savepoint::begin(c, "outer"));
       {
         auto inner = VORLEN_TRY(Savepoint::begin(c, "inner"));
         VORLEN_TRY(kv_row(c, key));
         VORLEN_TRY(inner.release());
       }
       return outer.release();
     }},
    {"store operation of several statements",
     [](Connection& c, const std::string& key) -> Status {
       // Spending stock runs in the store's own savepoint, whose release
       // is the commit.
       if (!VORLEN_TRY(spend_stock(c, 1, {{"hay", 2}}))) return Error("no hay");
       return kv_row(c, key);
     }},
    {"single statement", [](Connection& c, const std::string& key) { return kv_row(c, key); }},
};

TEST(WriteFailure, NoTransactionOutlivesAFailedWriteAndLaterWritesAreKept) {
  for (DiskFault fault : {DiskFault::full, DiskFault::io_error}) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.name) + (fault == DiskFault::full ? ", full" : ", failing"));
      set_disk_fault(DiskFault::none);
      FileDb db("write-failure");
      {
        DiskFaultScope failing(fault);
        Status s = kind.write(db.c, "lost");
        ASSERT_FALSE(s.ok());
        auto code = sqlite_code(s.error());
        ASSERT_TRUE(code.has_value()) << s.error().render();
        EXPECT_EQ(code->primary, fault == DiskFault::full ? kSqliteFull : kSqliteIoErr)
            << s.error().render();
        EXPECT_FALSE(db.c.in_transaction());
      }
      // Room again: the next write is committed for everybody.
      must(kind.write(db.c, "kept"));
      EXPECT_FALSE(db.c.in_transaction());
      EXPECT_EQ(db.seen_by_another("kept"), 1);
      EXPECT_EQ(db.seen_by_another("lost"), 0);
      // And kept by the file, as the next start opens it.
      db.c = must(Connection::open_memory());
      Connection reopened = must(open_database(db.path));
      EXPECT_EQ(testing::count(reopened, "SELECT count(*) FROM kv WHERE key='kept'"), 1);
      must(reopened.exec("INSERT INTO kv(key, value) VALUES('later', 'x')"));
    }
  }
  set_disk_fault(DiskFault::none);
}

TEST(WriteFailure, AFailedNestedReleaseUndoesItsOwnWritesOnly) {
  set_disk_fault(DiskFault::none);
  FileDb db("nested-release");
  auto outer = must(Savepoint::begin(db.c, "outer"));
  must(kv_row(db.c, "outer-row"));
  {
    auto inner = must(Savepoint::begin(db.c, "inner"));
    must(kv_row(db.c, "inner-row"));
    // Rolled back by hand, then released: the second release finds no
    // savepoint and fails, undoing nothing of the outer one.
    must(inner.rollback());
  }
  EXPECT_TRUE(db.c.in_transaction());
  must(outer.release());
  EXPECT_EQ(db.seen_by_another("outer-row"), 1);
  EXPECT_EQ(db.seen_by_another("inner-row"), 0);
}

TEST(DataFolderGone, WritesAreRefusedInTheProgramsWordsAndReadsGoOn) {
  set_disk_fault(DiskFault::none);
  fs::path parent = testing::temp_folder("folder-gone");
  fs::path folder = parent / "data";
  fs::create_directories(folder);
  Connection c = must(open_database(folder / "vorlen.sqlite"));
  std::vector<bool> heard;
  c.refuse_writes_when_moved([&](bool moved) { heard.push_back(moved); });
  must(c.exec("INSERT INTO kv(key, value) VALUES('before', 'x')"));

  // Moved away: every way of writing is refused; reading goes on.
  fs::rename(folder, parent / "elsewhere");
  auto refused = [&](Status s) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), kDataFolderGone);
    EXPECT_TRUE(is_data_folder_gone(s.error()));
  };
  refused(c.exec("INSERT INTO kv(key, value) VALUES('a', 'x')"));
  {
    auto r = c.execute("INSERT INTO kv(key, value) VALUES('b', 'x')");
    refused(r.ok() ? ok_status() : Status(r.error()));
  }
  refused(kv_set(c, "c", "x"));
  {
    // A transaction whose write is refused is not left open.
    auto tx = must(Transaction::begin(c));
    refused(kv_row(c, "d"));
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(testing::count(c, "SELECT count(*) FROM kv WHERE key='before'"), 1);
  EXPECT_EQ(heard, std::vector<bool>{true});

  // Back in place: written again.
  fs::rename(parent / "elsewhere", folder);
  must(c.exec("INSERT INTO kv(key, value) VALUES('after', 'x')"));
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));

  // Deleted: the file that was open can never be found again.
  fs::remove_all(folder);
  refused(kv_set(c, "e", "x"));
}

TEST(DataFolderGone, ACommitAfterTheFolderWentIsRefusedAndRolledBack) {
  set_disk_fault(DiskFault::none);
  fs::path parent = testing::temp_folder("folder-gone-commit");
  fs::path folder = parent / "data";
  fs::create_directories(folder);
  Connection c = must(open_database(folder / "vorlen.sqlite"));
  c.refuse_writes_when_moved();
  for (bool savepoint : {false, true}) {
    SCOPED_TRACE(savepoint ? "savepoint" : "transaction");
    fs::path aside = parent / "aside";
    Status s = [&]() -> Status {
      std::optional<Transaction> tx;
      std::optional<Savepoint> sp;
      if (savepoint) {
        sp.emplace(VORLEN_TRY(Savepoint::begin(c, "work")));
      } else {
        tx.emplace(VORLEN_TRY(Transaction::begin(c)));
      }
      VORLEN_TRY(kv_row(c, savepoint ? "sp" : "tx"));
      fs::rename(folder, aside);  // gone between the write and the commit
      return savepoint ? sp->release() : tx->commit();
    }();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), kDataFolderGone);
    EXPECT_FALSE(c.in_transaction());
    fs::rename(aside, folder);
  }
  EXPECT_EQ(testing::count(c, "SELECT count(*) FROM kv WHERE key IN ('sp', 'tx')"), 0);
  // A transaction that only read still ends well while the folder is away.
  fs::rename(folder, parent / "aside");
  auto tx = must(Transaction::begin(c));
  EXPECT_EQ(testing::count(c, "SELECT count(*) FROM kv WHERE key='sp'"), 0);
  EXPECT_TRUE(tx.commit().ok());
}

TEST(DataFolderGone, AnInMemoryDatabaseIsNeverGone) {
  Connection c = must(open_memory_database());
  c.refuse_writes_when_moved();
  EXPECT_FALSE(c.file_has_moved());
  EXPECT_EQ(c.file_name(), "");
  must(c.exec("INSERT INTO kv(key, value) VALUES('m', 'x')"));
}

}  // namespace
}  // namespace vorlen::db
