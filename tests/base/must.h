// The value of a result that must have succeeded. A failure is thrown with
// the error's text, so that the test stops there and the others go on.
#pragma once

#include <stdexcept>
#include <utility>

#include "core/base/error.h"

namespace vorlen::test_support {

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().render());
  return std::move(r).value();
}
inline void must(Status s) {
  if (!s.ok()) throw std::runtime_error(s.error().render());
}

}  // namespace vorlen::test_support
