// A savepoint for the store operations of several statements that must take
// effect together (stores.cpp, roads.cpp). Unlike BEGIN it nests inside a
// transaction the caller may hold; it rolls back unless released.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db::internal {

class Savepoint {
 public:
  // `name` is a fixed identifier of the operation, never outside text.
  static Result<Savepoint> begin(Connection& c, const char* name) {
    VORLEN_TRY(c.exec(std::string("SAVEPOINT ") + name));
    return Savepoint(c, name);
  }
  Savepoint(Savepoint&& o) noexcept : c_(o.c_), name_(o.name_), open_(o.open_) { o.open_ = false; }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (open_) (void)c_->exec(std::string("ROLLBACK TO ") + name_ + "; RELEASE " + name_);
  }
  // Keeps what was written since begin().
  Status release() {
    auto st = c_->exec(std::string("RELEASE ") + name_);
    if (st) open_ = false;
    return st;
  }

 private:
  Savepoint(Connection& c, const char* name) : c_(&c), name_(name) {}
  Connection* c_;
  const char* name_;
  bool open_ = true;
};

}  // namespace vorlen::db::internal
