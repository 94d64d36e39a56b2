// The SQLite layer: binding, typed reads, the no-row error, transactions,
// the codes kept on errors, and the statements a connection keeps for reuse.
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

// A refusing connection runs nothing, however it is asked: not even a read
// of SQLite's own tables or a statement that would make one.
TEST(Sqlite, ARefusingConnectionRunsNothing) {
  auto c = Connection::open_refusing("the village is not open");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->refuses_all());
  EXPECT_FALSE(mem().refuses_all());
  auto says = [](const auto& r) { return r.ok() ? std::string("<ok>") : r.error().render(); };
  const std::string why = "the village is not open";
  EXPECT_EQ(says(c->exec("CREATE TABLE t(a)")), why);
  EXPECT_EQ(says(c->execute("SELECT 1")), why);
  EXPECT_EQ(says(c->query_all("SELECT name FROM sqlite_master")), why);
  EXPECT_EQ(says(c->query_value<std::int64_t>("SELECT 1")), why);
  EXPECT_EQ(says(c->prepare("SELECT 1")), why);
  EXPECT_EQ(says(Transaction::begin(*c)), why);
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

TEST(Sqlite, KeptStatementsGiveFreshResultsEveryTime) {
  Connection c = mem();
  ASSERT_TRUE(c.exec("CREATE TABLE u(x UNIQUE, y)").ok());
  const char* insert = "INSERT INTO u(x, y) VALUES(?, ?)";
  const char* read = "SELECT y FROM u WHERE x = ?";
  struct Step {
    const char* what;
    std::vector<Param> params;
    bool ok;
  } steps[] = {
      {"first use", {1, "one"}, true},
      {"same text, other values", {2, "two"}, true},
      {"a constraint failure", {1, "again"}, false},
      {"after the failure", {3, "three"}, true},
      {"too few parameters", {4}, false},
      {"after the wrong count", {4, "four"}, true},
  };
  for (const Step& s : steps) {
    auto r = c.execute(insert, s.params);
    EXPECT_EQ(r.ok(), s.ok) << s.what;
  }
  const char* want[] = {"one", "two", "three", "four"};
  for (int x = 1; x <= 4; ++x) {
    EXPECT_EQ(c.query_value<std::string>(read, {x}).value(), want[x - 1]) << x;
  }
  EXPECT_FALSE(c.query_opt(read, {9}).value().has_value());  // no stale row from before
}

TEST(Sqlite, AKeptStatementHoldsNothingOpen) {
  Connection c = mem();
  ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3)").ok());
  // Read only the first of three rows: the rest must not keep the table busy.
  ASSERT_EQ(c.query_value<std::int64_t>("SELECT x FROM t ORDER BY x").value(), 1);
  ASSERT_TRUE(c.query_opt("SELECT x FROM t").ok());
  EXPECT_TRUE(c.exec("DROP TABLE t").ok());
  EXPECT_FALSE(c.in_transaction());
}

TEST(Sqlite, AKeptStatementFollowsAChangedTable) {
  Connection c = mem();
  ASSERT_TRUE(c.exec("CREATE TABLE w(x); INSERT INTO w VALUES(1)").ok());
  EXPECT_EQ(c.query_one("SELECT * FROM w").value().size(), 1u);
  ASSERT_TRUE(c.exec("ALTER TABLE w ADD COLUMN y DEFAULT 'added'").ok());
  auto row = c.query_one("SELECT * FROM w");
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(row->size(), 2u);
  EXPECT_EQ(row->get<std::string>("y").value(), "added");
}

TEST(Sqlite, ManyDifferentTextsAllRunAgain) {
  Connection c = mem();
  // More texts than are kept: the first ones are dropped and compiled again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 600; ++i) {
      ASSERT_EQ(
          c.query_value<std::int64_t>("SELECT " + std::to_string(i) + " + ?", {round}).value(),
          i + round);
    }
  }
}

TEST(Sqlite, AReaderInsideAReaderOfTheSameText) {
  Connection c = mem();
  ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2)").ok());
  const char* sql = "SELECT x FROM t ORDER BY x";
  auto outer = c.query_map<std::int64_t>(sql, {}, [&](const Row& r) -> Result<std::int64_t> {
    auto inner = c.query_all(sql);
    if (!inner) return inner.error();
    return VORLEN_TRY(r.get<std::int64_t>(0)) * 10 + static_cast<std::int64_t>(inner->size());
  });
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(*outer, (std::vector<std::int64_t>{12, 22}));
}

}  // namespace
