// The pool of read-only connections; see read_pool.h.
#include "core/db/read_pool.h"

#include "core/db/open.h"

namespace vorlen::db {

Result<Connection> open_read_connection(const std::string& path) {
  auto c = VORLEN_TRY(Connection::open(path, OpenOptions{.read_only = true, .create = false}));
  VORLEN_TRY(c.busy_timeout(kBusyTimeoutMs));
  VORLEN_TRY(c.exec("PRAGMA cache_size = -" + std::to_string(kPageCacheKib)));
  // Read-only already; this also keeps the connection from writing to a
  // temporary table of its own.
  VORLEN_TRY(c.exec("PRAGMA query_only = 1"));
  return c;
}

ReadPool::ReadPool(std::string path, std::size_t most)
    : path_(std::move(path)), most_(most < 1 ? 1 : most) {}

std::optional<Connection> ReadPool::take() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return !suspended_ && (!idle_.empty() || lent_ < most_ || path_.empty()); });
  if (path_.empty()) return std::nullopt;
  if (!idle_.empty()) {
    Connection c = std::move(idle_.back());
    idle_.pop_back();
    ++lent_;
    return c;
  }
  // A new connection: counted as lent while it opens, outside the mutex.
  ++lent_;
  std::string path = path_;
  l.unlock();
  auto opened = open_read_connection(path);
  if (opened) return std::move(opened).value();
  l.lock();
  --lent_;
  cv_.notify_all();
  return std::nullopt;
}

void ReadPool::give_back(Connection c) {
  bool keep = true;
  if (c.in_transaction()) keep = c.exec("ROLLBACK").ok() && !c.in_transaction();
  std::lock_guard<std::mutex> l(m_);
  --lent_;
  // While suspended, or when the pool moved to another file, it goes.
  if (keep && !suspended_) idle_.push_back(std::move(c));
  cv_.notify_all();
}

void ReadPool::suspend() {
  std::vector<Connection> closing;
  {
    std::unique_lock<std::mutex> l(m_);
    // One suspension at a time.
    cv_.wait(l, [&] { return !suspended_; });
    suspended_ = true;
    cv_.wait(l, [&] { return lent_ == 0; });
    closing.swap(idle_);
  }
  // Closed outside the mutex.
}

void ReadPool::resume(std::string path) {
  std::lock_guard<std::mutex> l(m_);
  path_ = std::move(path);
  suspended_ = false;
  cv_.notify_all();
}

std::size_t ReadPool::open_count() {
  std::lock_guard<std::mutex> l(m_);
  return idle_.size() + lent_;
}

}  // namespace vorlen::db
