// The SQLite layer; see sqlite.h. With the search box's tokenizer, the only
// file that includes sqlite3.h.
#include "core/db/sqlite.h"

#include <sqlite3.h>

#include <cassert>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/db/word_tokenizer.h"

namespace vorlen::db {

namespace {

constexpr const char* kNoRows = "Query returned no rows";

// Whether the main database's file still is the file the connection opened.
bool main_file_moved(sqlite3* db) {
  int moved = 0;
  // An in-memory database has no file and answers SQLITE_NOTFOUND.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

}  // namespace

// The watch on a connection's file that refuses writes once the file has
// been moved or deleted. Shared by the connection and its statements.
struct FileWatch {
  sqlite3* db = nullptr;
  bool on = false;
  bool moved = false;
  std::function<void(bool)> notice;

  // Looks at the file again; true when writes are refused.
  bool refuses() {
    if (!on) return false;
    bool now = main_file_moved(db);
    if (now != moved) {
      moved = now;
      if (notice) notice(now);
    }
    return moved;
  }
};

namespace {

Error gone_error() { return Error(std::string(kDataFolderGone)); }

// Whether running `stmt` now must be refused: a statement that would write,
// not yet started, on a connection whose file has gone.
bool refused(FileWatch* watch, sqlite3_stmt* stmt) {
  return watch && watch->on && !sqlite3_stmt_busy(stmt) && !sqlite3_stmt_readonly(stmt) &&
         watch->refuses();
}

Error make_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  return Error::with(msg ? msg : sqlite3_errstr(rc), SqliteCode{rc & 0xff, extended});
}

const char* type_name(const Value& v) {
  switch (v.index()) {
    case 0: return "Null";
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "Text";
    default: return "Blob";
  }
}

}  // namespace

std::optional<SqliteCode> sqlite_code(const Error& e) {
  if (const SqliteCode* c = e.find<SqliteCode>()) return *c;
  return std::nullopt;
}

bool is_disk_full(const Error& e) {
  auto code = sqlite_code(e);
  return code && code->primary == kSqliteFull;
}

Error no_rows_error() { return Error(kNoRows); }

bool is_data_folder_gone(const Error& e) {
  for (Error cur = e;; cur = cur.cause()) {
    if (cur.message() == kDataFolderGone) return true;
    if (!cur.has_cause()) return false;
  }
}

bool is_no_rows(const Error& e) {
  for (Error cur = e;; cur = cur.cause()) {
    if (cur.message() == kNoRows) return true;
    if (!cur.has_cause()) return false;
  }
}

// ---- Row -------------------------------------------------------------------

std::optional<std::size_t> Row::index_of(std::string_view name) const {
  if (!names_) return std::nullopt;
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return i;
  }
  return std::nullopt;
}

namespace {

template <class T>
struct Reader;

Error bad_type(const Value& v, std::size_t i, const std::string& name) {
  return Error(std::string(kInvalidColumnType) + " " + std::string(type_name(v)) +
               " at index: " + std::to_string(i) + ", name: " + name);
}

template <>
struct Reader<std::int64_t> {
  static std::optional<std::int64_t> read(const Value& v) {
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    return std::nullopt;
  }
};
template <>
struct Reader<int> {
  static std::optional<int> read(const Value& v) {
    if (auto p = std::get_if<std::int64_t>(&v)) {
      if (*p < INT32_MIN || *p > INT32_MAX) return std::nullopt;
      return static_cast<int>(*p);
    }
    return std::nullopt;
  }
};
template <>
struct Reader<double> {
  static std::optional<double> read(const Value& v) {
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
    return std::nullopt;
  }
};
template <>
struct Reader<bool> {
  static std::optional<bool> read(const Value& v) {
    if (auto p = std::get_if<std::int64_t>(&v)) return *p != 0;
    return std::nullopt;
  }
};
template <>
struct Reader<std::string> {
  static std::optional<std::string> read(const Value& v) {
    if (auto p = std::get_if<std::string>(&v)) return *p;
    return std::nullopt;
  }
};
template <>
struct Reader<Blob> {
  static std::optional<Blob> read(const Value& v) {
    if (auto p = std::get_if<Blob>(&v)) return *p;
    if (auto p = std::get_if<std::string>(&v)) return Blob{*p};
    return std::nullopt;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class T>
Result<T> read_value(const Value& v, std::size_t i, const std::string& name) {
  if constexpr (IsOptional<T>::value) {
    using U = typename IsOptional<T>::inner;
    if (std::holds_alternative<std::monostate>(v)) return T(std::nullopt);
    auto r = Reader<U>::read(v);
    if (!r) return bad_type(v, i, name);
    return T(std::move(*r));
  } else {
    auto r = Reader<T>::read(v);
    if (!r) return bad_type(v, i, name);
    return std::move(*r);
  }
}

}  // namespace

template <class T>
Result<T> Row::get(std::size_t i) const {
  if (i >= values_.size()) return Error("Invalid column index: " + std::to_string(i));
  std::string name = names_ && i < names_->size() ? (*names_)[i] : std::string();
  return read_value<T>(values_[i], i, name);
}

template <class T>
Result<T> Row::get(std::string_view name) const {
  auto i = index_of(name);
  if (!i) return Error("Invalid column name: " + std::string(name));
  return get<T>(*i);
}

#define VORLEN_ROW_TYPE(T)                                                         \
  template Result<T> Row::get<T>(std::size_t) const;                               \
  template Result<T> Row::get<T>(std::string_view) const;                          \
  template Result<std::optional<T>> Row::get<std::optional<T>>(std::size_t) const; \
  template Result<std::optional<T>> Row::get<std::optional<T>>(std::string_view) const;
VORLEN_ROW_TYPE(std::int64_t)
VORLEN_ROW_TYPE(int)
VORLEN_ROW_TYPE(double)
VORLEN_ROW_TYPE(bool)
VORLEN_ROW_TYPE(std::string)
VORLEN_ROW_TYPE(Blob)
#undef VORLEN_ROW_TYPE

// ---- Statement ---------------------------------------------------------------

struct Statement::Impl {
  sqlite3* db = nullptr;
  FileWatch* watch = nullptr;  // the connection's
  sqlite3_stmt* stmt = nullptr;
  std::shared_ptr<const std::vector<std::string>> names;
  int reprepared = 0;  // SQLite's count of recompilations when `names` was read
  void read_names() {
    auto fresh = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      const char* c = sqlite3_column_name(stmt, i);
      fresh->emplace_back(c ? c : "");
    }
    names = std::move(fresh);
    reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  }
  ~Impl() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

Status Statement::bind(const std::vector<Param>& params) {
  sqlite3_stmt* s = impl_->stmt;
  int expected = sqlite3_bind_parameter_count(s);
  if (static_cast<int>(params.size()) != expected) {
    return Error("Wrong number of parameters passed to query. Got " +
                 std::to_string(params.size()) + ", needed " + std::to_string(expected));
  }
  for (std::size_t k = 0; k < params.size(); ++k) {
    int idx = static_cast<int>(k) + 1;
    const Value& v = params[k].value();
    int rc = SQLITE_OK;
    switch (v.index()) {
      case 0: rc = sqlite3_bind_null(s, idx); break;
      case 1: rc = sqlite3_bind_int64(s, idx, std::get<std::int64_t>(v)); break;
      case 2: rc = sqlite3_bind_double(s, idx, std::get<double>(v)); break;
      case 3: {
        const std::string& t = std::get<std::string>(v);
        rc = sqlite3_bind_text64(s, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        const std::string& b = std::get<Blob>(v).bytes;
        rc = sqlite3_bind_blob64(s, idx, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) return make_error(impl_->db, rc);
  }
  return ok_status();
}

Result<std::optional<Row>> Statement::next() {
  sqlite3_stmt* s = impl_->stmt;
  if (refused(impl_->watch, s)) return gone_error();
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<Row>();
  if (rc != SQLITE_ROW) return make_error(impl_->db, rc);
  // A change of the schema recompiles a statement on its next step (a kept
  // one, or one held by its caller), and "SELECT *" may then name other
  // columns.
  if (sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0) != impl_->reprepared) {
    impl_->read_names();
  }
  int n = sqlite3_column_count(s);
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: values.emplace_back(std::int64_t(sqlite3_column_int64(s, i))); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(s, i)); break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        values.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(s, i)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
        values.emplace_back(Blob{std::string(p ? p : "", sqlite3_column_bytes(s, i))});
        break;
      }
      default: values.emplace_back(std::monostate{}); break;
    }
  }
  return std::optional<Row>(Row(impl_->names, std::move(values)));
}

Status Statement::run() {
  for (;;) {
    auto r = next();
    if (!r) return r.error();
    if (!*r) return ok_status();
  }
}

Status Statement::reset() {
  sqlite3_reset(impl_->stmt);
  sqlite3_clear_bindings(impl_->stmt);
  return ok_status();
}

// ---- Connection ----------------------------------------------------------------

// Statements compiled once and kept for the next call with the same text;
// see `Connection::execute`.
class KeptStatements {
 public:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;
    int reprepared = 0;
  };
  // At most this many are kept; the least recently used goes first.
  static constexpr std::size_t kMost = 256;

  KeptStatements() = default;
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;
  ~KeptStatements() { clear(); }

  void clear() {
    for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.entry.stmt);
    kept_.clear();
  }

  // The kept statement for `sql`, taken out; none when there is none.
  std::optional<Entry> take(std::string_view sql) {
    auto it = kept_.find(std::string(sql));
    if (it == kept_.end()) return std::nullopt;
    Entry e = it->second.entry;
    kept_.erase(it);
    return e;
  }

  // Resets the statement and keeps it (or finalizes it when one with the
  // same text was put back meanwhile).
  void put(std::string_view sql, Entry e) {
    sqlite3_reset(e.stmt);
    sqlite3_clear_bindings(e.stmt);
    if (kept_.size() >= kMost) {
      auto oldest = kept_.begin();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      sqlite3_finalize(oldest->second.entry.stmt);
      kept_.erase(oldest);
    }
    auto [it, added] = kept_.try_emplace(std::string(sql), Kept{e, ++tick_});
    if (!added) sqlite3_finalize(e.stmt);
  }

 private:
  struct Kept {
    Entry entry;
    std::uint64_t used = 0;
  };
  std::unordered_map<std::string, Kept> kept_;
  std::uint64_t tick_ = 0;
};

struct Connection::Impl {
  sqlite3* db = nullptr;
  KeptStatements kept;
  FileWatch watch;
  std::optional<std::string> refusal;              // set by `open_refusing`
  std::chrono::steady_clock::time_point deadline;  // set by `limit_time`
  ~Impl() {
    kept.clear();  // finalized before the connection closes
    if (db) sqlite3_close_v2(db);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::string& path, OpenOptions opts) {
  static const bool limited = [] {
    sqlite3_soft_heap_limit64(kSqliteMemoryBytes);
    return true;
  }();
  (void)limited;
  auto impl = std::make_unique<Impl>();
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= opts.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (opts.create && !opts.read_only) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = make_error(impl->db, rc);
    return e;
  }
  sqlite3_extended_result_codes(impl->db, 1);
  impl->watch.db = impl->db;
  // Every connection can write rows that the search box's word indexes
  // split, so every connection carries their tokenizer.
  if (opts.own_functions) VORLEN_TRY(install_word_tokenizer(impl->db));
  return Connection(std::move(impl));
}

Result<Connection> Connection::open_memory() { return open(":memory:"); }

Result<Connection> Connection::open_refusing(std::string why) {
  Connection c = VORLEN_TRY(open_memory());
  c.impl_->refusal = std::move(why);
  return c;
}

bool Connection::refuses_all() const { return impl_ && impl_->refusal.has_value(); }

Status Connection::exec(std::string_view sql) {
  // Statement after statement, as sqlite3_exec would, so that each one
  // passes the watch on the file.
  if (impl_->refusal) return Error(*impl_->refusal);
  sqlite3* db = impl_->db;
  const char* p = sql.data();
  const char* end = p + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return make_error(db, rc);
    p = tail ? tail : end;
    if (!st) continue;  // white space or a comment
    if (refused(&impl_->watch, st)) {
      sqlite3_finalize(st);
      return gone_error();
    }
    do {
      rc = sqlite3_step(st);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      Error e = make_error(db, rc);
      sqlite3_finalize(st);
      return e;
    }
    sqlite3_finalize(st);
  }
  return ok_status();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (impl_->refusal) return Error(*impl_->refusal);
  auto impl = std::make_unique<Statement::Impl>();
  impl->db = impl_->db;
  impl->watch = &impl_->watch;
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &impl->stmt, &tail);
  if (rc != SQLITE_OK) return make_error(impl_->db, rc);
  if (!impl->stmt) return Error("empty statement");
  impl->read_names();
  return Statement(std::move(impl));
}

// `execute` and the `query_*` readers run a kept statement when there is
// one for the text (compiling it otherwise) and keep it afterwards, reset,
// so a statement the program runs often is compiled once per connection.
// `prepare` always compiles a statement of the caller's own.
#define VORLEN_BORROW(st, sql)                           \
  Statement st = VORLEN_TRY([&]() -> Result<Statement> { \
    auto kept = impl_->kept.take(sql);                   \
    if (!kept) return prepare(sql);                      \
    auto impl = std::make_unique<Statement::Impl>();     \
    impl->db = impl_->db;                                \
    impl->watch = &impl_->watch;                         \
    impl->stmt = kept->stmt;                             \
    impl->names = std::move(kept->names);                \
    impl->reprepared = kept->reprepared;                 \
    return Statement(std::move(impl));                   \
  }())
#define VORLEN_GIVE_BACK(st, sql)                                                             \
  do {                                                                                        \
    impl_->kept.put(sql, {st.impl_->stmt, std::move(st.impl_->names), st.impl_->reprepared}); \
    st.impl_->stmt = nullptr;                                                                 \
  } while (0)

Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
  VORLEN_BORROW(st, sql);
  Status s = st.bind(params);
  if (s) s = st.run();
  VORLEN_GIVE_BACK(st, sql);
  if (!s) return s.error();
  return changes();
}

Result<std::optional<Row>> Connection::query_opt(std::string_view sql,
                                                 const std::vector<Param>& params) {
  VORLEN_BORROW(st, sql);
  Status s = st.bind(params);
  Result<std::optional<Row>> row = s ? st.next() : Result<std::optional<Row>>(s.error());
  VORLEN_GIVE_BACK(st, sql);
  return row;
}

Result<Row> Connection::query_one(std::string_view sql, const std::vector<Param>& params) {
  auto r = VORLEN_TRY(query_opt(sql, params));
  if (!r) return no_rows_error();
  return std::move(*r);
}

Result<std::vector<Row>> Connection::query_all(std::string_view sql,
                                               const std::vector<Param>& params) {
  VORLEN_BORROW(st, sql);
  Status s = st.bind(params);
  std::vector<Row> rows;
  while (s) {
    auto r = st.next();
    if (!r) {
      s = r.error();
      break;
    }
    if (!*r) break;
    rows.push_back(std::move(**r));
  }
  VORLEN_GIVE_BACK(st, sql);
  if (!s) return s.error();
  return rows;
}

#undef VORLEN_BORROW
#undef VORLEN_GIVE_BACK

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(impl_->db); }
std::int64_t Connection::changes() const { return sqlite3_changes64(impl_->db); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }

std::string Connection::file_name() const {
  const char* name = sqlite3_db_filename(impl_->db, "main");
  return name ? name : "";
}

bool Connection::file_has_moved() const { return main_file_moved(impl_->db); }

void Connection::refuse_writes_when_moved(std::function<void(bool moved)> notice) {
  impl_->watch.on = true;
  impl_->watch.notice = std::move(notice);
}

bool Connection::check_moved() { return impl_->watch.refuses(); }

namespace {

// Whether the open transaction has written to the main database.
bool has_written(Connection& c) {
  return sqlite3_txn_state(static_cast<sqlite3*>(c.raw_handle()), "main") == SQLITE_TXN_WRITE;
}

// Ends whatever transaction is open, discarding it.
void roll_back_all(Connection& c) {
  if (c.in_transaction()) (void)c.exec("ROLLBACK");
}

// Commits with `end` ("COMMIT", or the RELEASE of the outermost savepoint).
// A commit of writes to a file that has gone is refused; a commit that fails
// leaves nothing open: SQLite may keep the transaction after a failed
// COMMIT (a full disk, an I/O error), and every later write would then join
// it unseen by any other connection and be lost at the stop.
Status commit_or_roll_back(Connection& c, const std::string& end) {
  if (has_written(c) && c.check_moved()) {
    roll_back_all(c);
    return gone_error();
  }
  Status s = c.exec(end);
  if (!s) roll_back_all(c);
  return s;
}

}  // namespace

Status Connection::busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(impl_->db, ms);
  if (rc != SQLITE_OK) return make_error(impl_->db, rc);
  return ok_status();
}

void Connection::limit_time(std::chrono::milliseconds most) {
  impl_->deadline = std::chrono::steady_clock::now() + most;
  // Asked every thousand steps of the machine: a statement past the time
  // is interrupted.
  sqlite3_progress_handler(
      impl_->db, 1000,
      [](void* impl) -> int {
        return std::chrono::steady_clock::now() > static_cast<Impl*>(impl)->deadline ? 1 : 0;
      },
      impl_.get());
}

void Connection::limit_value_bytes(int most) {
  sqlite3_limit(impl_->db, SQLITE_LIMIT_LENGTH, most);
}

void* Connection::raw_handle() const { return impl_ ? impl_->db : nullptr; }

// ---- Transaction -----------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& c, bool immediate) {
  VORLEN_TRY(c.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(c);
}

Transaction::~Transaction() {
  if (!done_) (void)rollback();
}

Status Transaction::commit() {
  done_ = true;
  return commit_or_roll_back(*c_, "COMMIT");
}

Status Transaction::rollback() {
  done_ = true;
  if (!c_->in_transaction()) return ok_status();
  return c_->exec("ROLLBACK");
}

// ---- Savepoint -------------------------------------------------------------------

Result<Savepoint> Savepoint::begin(Connection& c, std::string name) {
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_';
    assert(ok && !name.empty() && "a savepoint name is a plain identifier");
    (void)ok;
  }
  bool outermost = !c.in_transaction();
  VORLEN_TRY(c.exec("SAVEPOINT " + name));
  return Savepoint(c, std::move(name), outermost);
}

Savepoint::~Savepoint() {
  if (!done_) (void)rollback();
}

Status Savepoint::release() {
  done_ = true;
  if (outermost_) return commit_or_roll_back(*c_, "RELEASE " + name_);
  Status s = c_->exec("RELEASE " + name_);
  if (!s) {
    // Still there (or already gone with the whole transaction, when SQLite
    // rolled it back itself): undo it either way.
    (void)c_->exec("ROLLBACK TO " + name_);
    (void)c_->exec("RELEASE " + name_);
  }
  return s;
}

Status Savepoint::rollback() {
  done_ = true;
  if (outermost_) {
    // The savepoint began the transaction: ending it is the one sure undo.
    if (!c_->in_transaction()) return ok_status();
    return c_->exec("ROLLBACK");
  }
  VORLEN_TRY(c_->exec("ROLLBACK TO " + name_));
  return c_->exec("RELEASE " + name_);
}

void append_fts_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

}  // namespace vorlen::db
