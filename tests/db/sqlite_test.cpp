// The SQLite layer: binding, typed reads, the no-row error, transactions and
// the codes kept on errors.
#include "core/db/sqlite.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace vorlen;
using namespace vorlen::db;

namespace {

Connection mem() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(Sqlite, BindsAndReadsEveryStorageClass) {
  Connection c = mem();
  ASSERT_TRUE(c.exec("CREATE TABLE t(a, b, c, d, e)").ok());
  std::optional<std::string> none;
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES(?,?,?,?,?)",
                        {42, 2.5, "text", Blob{std::string("\0x", 2)}, none})
                  .ok());
  auto row = c.query_one("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->get<std::int64_t>(0).value(), 42);
  EXPECT_EQ(row->get<double>("b").value(), 2.5);
  EXPECT_EQ(row->get<double>(0).value(), 42.0);  // integers widen to real
  EXPECT_EQ(row->get<std::string>("c").value(), "text");
  EXPECT_EQ(row->get<Blob>(3).value().bytes, std::string("\0x", 2));
  EXPECT_FALSE(row->get<std::optional<std::string>>(4).value().has_value());
  EXPECT_TRUE(row->get<bool>(0).value());
}

TEST(Sqlite, TypeMismatchesAndMissingColumnsFail) {
  Connection c = mem();
  auto row = c.query_one("SELECT NULL AS n, 'x' AS s");
  ASSERT_TRUE(row.ok());
  struct Case {
    Status result;
    const char* want;
  } cases[] = {
      {row->get<std::int64_t>(0).ok() ? ok_status() : row->get<std::int64_t>(0).error(),
       "Invalid column type Null at index: 0, name: n"},
      {row->get<std::int64_t>("s").ok() ? ok_status() : row->get<std::int64_t>("s").error(),
       "Invalid column type Text at index: 1, name: s"},
      {row->get<std::string>("zz").ok() ? ok_status() : row->get<std::string>("zz").error(),
       "Invalid column name: zz"},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.result.ok()) << k.want;
    EXPECT_EQ(k.result.error().render(), k.want);
  }
}

TEST(Sqlite, QueryOneWithoutRowsSaysSo) {
  Connection c = mem();
  auto r = c.query_one("SELECT 1 WHERE 0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "Query returned no rows");
  EXPECT_TRUE(is_no_rows(r.error().context("reading the agent")));
  auto opt = c.query_opt("SELECT 1 WHERE 0");
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->has_value());
}

TEST(Sqlite, WrongParameterCountFails) {
  Connection c = mem();
  auto r = c.execute("SELECT ?, ?", {1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "Wrong number of parameters passed to query. Got 1, needed 2");
}

TEST(Sqlite, ConstraintErrorsKeepTheExtendedCode) {
  Connection c = mem();
  ASSERT_TRUE(c.exec("CREATE TABLE u(x UNIQUE)").ok());
  ASSERT_TRUE(c.execute("INSERT INTO u VALUES(1)").ok());
  auto r = c.execute("INSERT INTO u VALUES(1)");
  ASSERT_FALSE(r.ok());
  auto code = sqlite_code(r.error().context("adding"));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->primary, kSqliteConstraint);
  EXPECT_EQ(code->extended, 2067);  // SQLITE_CONSTRAINT_UNIQUE
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  Connection c = mem();
  ASSERT_TRUE(c.exec("CREATE TABLE t(x)").ok());
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(1)").ok());
  }
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(1)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM t").value(), 1);
}

TEST(Sqlite, AFileThatIsNotADatabaseReportsNotADb) {
  std::string path = ::testing::TempDir() + "/not-a-db.sqlite";
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(4096, 'x');
  }
  auto c = Connection::open(path);
  ASSERT_TRUE(c.ok());  // SQLite reads the header lazily
  auto r = c->exec("PRAGMA quick_check");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sqlite_code(r.error())->primary, kSqliteNotADb);
}

TEST(Sqlite, QueryMapFailsOnTheFirstUnreadableRow) {
  Connection c = mem();
  ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),('a'),(3)").ok());
  auto r = c.query_map<std::int64_t>("SELECT x FROM t ORDER BY rowid", {},
                                     [](const Row& row) { return row.get<std::int64_t>(0); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "Invalid column type Text at index: 0, name: x");
}

}  // namespace
