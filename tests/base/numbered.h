// A numbered name for test fixtures ("f" and 3 make "f3").
#pragma once

#include <string>
#include <string_view>

namespace vorlen::test_support {

// Built by appending: GCC 12 at -O2 takes `"f" + std::to_string(n)` for an
// overlapping copy (-Wrestrict) where there is none.
inline std::string numbered(std::string_view stem, long long n) {
  std::string s(stem);
  s += std::to_string(n);
  return s;
}

}  // namespace vorlen::test_support
