// The benchmarks' way out of a failed step: the step's name and the error
// on stderr, and the process ends. A benchmark that went on past a failed
// step would time something other than what its name says.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/base/error.h"

namespace vorlen::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] inline void die(const char* what, const Error& e) {
  die(std::string(what) + ": " + e.render());
}

template <class T>
T must(const char* what, Result<T> r) {
  if (!r) die(what, r.error());
  return std::move(r).value();
}

inline void must(const char* what, Status s) {
  if (!s) die(what, s.error());
}

}  // namespace vorlen::bench
