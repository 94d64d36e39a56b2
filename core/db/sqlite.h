// A thin layer over SQLite's C API: one connection, prepared statements with
// positional parameters, rows copied out and read by position or name, and
// transactions that roll back unless committed.
//
// Failures are Errors whose message is SQLite's own text and whose payload is
// `SqliteCode` with the extended result code, so callers can tell damage
// (SQLITE_NOTADB, SQLITE_CORRUPT) or a constraint from other failures. A read
// that expects one row and finds none fails with "Query returned no rows".
// The layer retries nothing and logs nothing. A Connection is not
// thread-safe; the core state's database lock serialises its users.
//
// A transaction or savepoint that does not end in a successful commit is
// rolled back, whatever failed: a COMMIT or RELEASE that fails (a full disk,
// an I/O error) is followed by the rollback, so the connection is never left
// inside a transaction that later writes would silently join.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace vorlen::db {

// The payload of every error this layer returns.
struct SqliteCode {
  int primary = 0;   // e.g. SQLITE_CONSTRAINT (19)
  int extended = 0;  // e.g. SQLITE_CONSTRAINT_UNIQUE (2067)
};

// Named codes that callers test for, without the SQLite header.
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteInterrupt = 9;
inline constexpr int kSqliteIoErr = 10;
inline constexpr int kSqliteCorrupt = 11;
inline constexpr int kSqliteFull = 13;
inline constexpr int kSqliteTooBig = 18;
inline constexpr int kSqliteConstraint = 19;
inline constexpr int kSqliteMismatch = 20;
inline constexpr int kSqliteNotADb = 26;

// The error of a write refused because the database file is no longer where
// it was opened: its folder was moved or deleted while the program ran.
inline constexpr std::string_view kDataFolderGone =
    "the data folder was moved or deleted; nothing is being saved";
bool is_data_folder_gone(const Error& e);

// The SQLite code behind an error, if the chain holds one.
std::optional<SqliteCode> sqlite_code(const Error& e);
// Whether the write failed only because the disk is full, so that the same
// write may pass once space comes back.
bool is_disk_full(const Error& e);
// The error of a single-row read that found no row.
Error no_rows_error();
bool is_no_rows(const Error& e);

struct Blob {
  std::string bytes;
};

// One stored value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A parameter for a statement. Optionals bind NULL when empty.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(bool v) : v_(std::int64_t(v ? 1 : 0)) {}
  Param(int v) : v_(std::int64_t(v)) {}
  Param(unsigned v) : v_(std::int64_t(v)) {}
  Param(long v) : v_(std::int64_t(v)) {}
  Param(long long v) : v_(std::int64_t(v)) {}
  Param(unsigned long v) : v_(std::int64_t(v)) {}
  Param(unsigned long long v) : v_(std::int64_t(v)) {}
  Param(double v) : v_(v) {}
  Param(const char* v) : v_(std::string(v)) {}
  Param(std::string_view v) : v_(std::string(v)) {}
  Param(const std::string& v) : v_(v) {}
  Param(std::string&& v) : v_(std::move(v)) {}
  Param(Blob v) : v_(std::move(v)) {}
  // A value read from a row, bound as it was stored.
  explicit Param(Value v) : v_(std::move(v)) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// What a typed reading of a value of another storage class fails with.
inline constexpr std::string_view kInvalidColumnType = "Invalid column type";

// One row, copied out of the statement.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const { return values_.at(i); }
  bool is_null(std::size_t i) const {
    return std::holds_alternative<std::monostate>(values_.at(i));
  }

  // Typed readers. Supported T: int64_t, int, double, bool (any value other
  // than 0 is true), std::string, Blob, and std::optional of each (NULL reads
  // as nullopt). A NULL read as a plain type, or a value of another storage
  // class, fails with "Invalid column type ...".
  template <class T>
  Result<T> get(std::size_t i) const;
  template <class T>
  Result<T> get(std::string_view name) const;

  // Index of a column by name, or nullopt.
  std::optional<std::size_t> index_of(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection;

// A prepared statement. Bind, then step through rows.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Status bind(const std::vector<Param>& params);
  // Steps once: a row, nullopt at the end, or the error.
  Result<std::optional<Row>> next();
  // Runs to completion, ignoring rows.
  Status run();
  Status reset();

 private:
  friend class Connection;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// SQLite's memory in the whole program, every connection's page cache
// included, in bytes. It is a soft limit: past it each connection reuses its
// own least recently used pages instead of taking more, and nothing fails.
// Without it every connection's cache grew with the file, so a village whose
// chat grows by megabytes a minute grew the program with it; the pages read
// again come from the system's file cache.
inline constexpr std::int64_t kSqliteMemoryBytes = std::int64_t{8} << 20;

struct OpenOptions {
  bool read_only = false;
  bool create = true;
  // The search box's tokenizer; a connection that reads a database from
  // outside carries nothing of the program's for its schema to call.
  bool own_functions = true;
};

class Connection {
 public:
  // The first open in the program sets the limit on SQLite's memory.
  static Result<Connection> open(const std::string& path, OpenOptions opts = {});
  // An in-memory database, for tests.
  static Result<Connection> open_memory();
  // A connection that runs nothing: every statement fails with `why`. It
  // holds the database's place while the file cannot be opened, so that no
  // caller reads an empty database as the real one or is told "ok" for a
  // write kept nowhere.
  static Result<Connection> open_refusing(std::string why);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Runs a statement to completion; returns the number of changed rows.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Param>& params = {});
  // The first row, nullopt when there is none.
  Result<std::optional<Row>> query_opt(std::string_view sql, const std::vector<Param>& params = {});
  // The first row; "Query returned no rows" when there is none.
  Result<Row> query_one(std::string_view sql, const std::vector<Param>& params = {});
  // Every row.
  Result<std::vector<Row>> query_all(std::string_view sql, const std::vector<Param>& params = {});
  // Every row mapped; the first row that cannot be read fails the whole list.
  template <class T>
  Result<std::vector<T>> query_map(std::string_view sql, const std::vector<Param>& params,
                                   const std::function<Result<T>(const Row&)>& map) {
    auto rows = query_all(sql, params);
    if (!rows) return rows.error();
    std::vector<T> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      auto v = map(r);
      if (!v) return v.error();
      out.push_back(std::move(v).value());
    }
    return out;
  }
  // The first column of the first row, typed.
  template <class T>
  Result<T> query_value(std::string_view sql, const std::vector<Param>& params = {}) {
    auto r = query_one(sql, params);
    if (!r) return r.error();
    return r->get<T>(0);
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  bool is_open() const { return impl_ != nullptr; }
  // Whether this is a connection made by `open_refusing`.
  bool refuses_all() const;

  // The file of the main database; empty for an in-memory one.
  std::string file_name() const;
  // Whether the main database file was renamed, moved or deleted since it
  // was opened (its path now names another file or none). Always false for
  // an in-memory database.
  bool file_has_moved() const;
  // From now on, a statement that would write, and every commit, first
  // checks `file_has_moved` and fails with `kDataFolderGone` when it has:
  // what would be written could never be read again. Reads go on. The
  // check is made again at every write, so a folder moved back is written
  // again. `notice` (optional) hears each change of that answer.
  void refuse_writes_when_moved(std::function<void(bool moved)> notice = {});
  // Makes the check now (as a write would) and says whether writes are
  // refused; false when the connection does not watch its file.
  bool check_moved();

  // SQLite's busy time-out in milliseconds.
  Status busy_timeout(int ms);

  // For a database from outside, read by a connection of its own: every
  // statement from now on that runs past `most` (from this call) is
  // interrupted and fails, and no text, blob or row larger than `most`
  // bytes is read or made (it fails as too big).
  void limit_time(std::chrono::milliseconds most);
  void limit_value_bytes(int most);

  // The raw handle, for the rare caller (backup API) that needs it. Opaque here.
  void* raw_handle() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A transaction that rolls back when it ends without commit(). A commit
// that fails rolls back before it returns its error.
class Transaction {
 public:
  // "BEGIN" (deferred) or "BEGIN IMMEDIATE".
  static Result<Transaction> begin(Connection& c, bool immediate = false);
  Transaction(Transaction&& o) noexcept : c_(o.c_), done_(o.done_) { o.done_ = true; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  Status rollback();

 private:
  Transaction(Connection& c) : c_(&c) {}
  Connection* c_;
  bool done_ = false;
};

// A savepoint: a transaction that also nests inside an open one. It rolls
// back to its start (and ends) unless released. `name` is a fixed identifier
// chosen by the caller, never outside text. Released as the outermost
// savepoint it commits; a release that fails rolls back before it returns
// its error, and a savepoint that began the transaction always ends it.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& c, std::string name);
  Savepoint(Savepoint&& o) noexcept
      : c_(o.c_), name_(std::move(o.name_)), outermost_(o.outermost_), done_(o.done_) {
    o.done_ = true;
  }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  Status release();
  Status rollback();

 private:
  Savepoint(Connection& c, std::string name, bool outermost)
      : c_(&c), name_(std::move(name)), outermost_(outermost) {}
  Connection* c_;
  std::string name_;
  bool outermost_ = false;  // the connection was outside any transaction at begin
  bool done_ = false;
};

// Appends `text` as an FTS5 string: between double quotes, inner quotes
// doubled, so that whatever it holds is words to find, never query syntax.
void append_fts_string(std::string& out, std::string_view text);

}  // namespace vorlen::db
