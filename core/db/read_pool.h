// A few read-only connections to the database file, lent out one at a time.
//
// The database runs in WAL mode, where readers and one writer work at once:
// a read on a connection of its own sees every transaction committed before
// it began and never waits for the writer, nor the writer for it. The pool
// opens its connections when they are first asked for, keeps at most `most`
// of them, and lends each to one user at a time (a connection is not
// thread-safe); a user asks when all are lent waits for one to come back.
//
// The connections are read-only: a statement that would write fails with
// SQLite's "attempt to write a readonly database". Writes keep to the one
// write connection.
//
// `suspend` closes every connection, after waiting for those lent out, and
// holds new requests until `resume`; around a swap of the database file the
// old file's connections go and the new file's are opened afresh.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/db/sqlite.h"

namespace vorlen::db {

class ReadPool {
 public:
  // `path`: the database file; empty, the pool lends nothing (an in-memory
  // database has no file that a second connection could open).
  ReadPool(std::string path, std::size_t most);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A connection of the pool, waiting while all are lent or the pool is
  // suspended; none when the pool has no file or a connection cannot be
  // opened (the file is gone, say), and the caller reads elsewhere.
  std::optional<Connection> take();
  // Gives a connection back; one left inside a transaction is rolled back
  // first, one that fails to roll back is closed.
  void give_back(Connection c);

  // Closes every connection, waiting for those lent out, and holds new
  // requests until `resume`. Never call it while holding a connection of
  // the pool: it would wait for itself.
  void suspend();
  // Serves requests again, from connections to `path` (empty: none).
  void resume(std::string path);

  std::size_t most() const { return most_; }
  // Connections open now (lent or idle), for tests.
  std::size_t open_count();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string path_;
  const std::size_t most_;
  std::vector<Connection> idle_;
  std::size_t lent_ = 0;
  bool suspended_ = false;
};

// Opens one read-only connection to `path` with the settings of the pool's
// connections (busy time-out, page cache, writes refused).
Result<Connection> open_read_connection(const std::string& path);

}  // namespace vorlen::db
