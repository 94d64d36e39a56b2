// Outside programs that tests start. A test that needs one which is not
// installed fails at once with the Debian package to install, rather than
// with a start error deep inside the test (or an abort that takes the whole
// test program down). scripts/setup.sh installs every one of them, and
// scripts/check-programs.sh checks for them before the suite runs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlen::test_support {

// The path of `program` (a bare name looked for in PATH, or a path), or ""
// when there is no executable file of that name.
inline std::string find_program(std::string_view program) {
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return ::access(p.c_str(), X_OK) == 0 ? p : "";
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    std::size_t colon = rest.find(':');
    // Views and appends, not `dir = "."` on a std::string: GCC 12 at -O2
    // takes that assignment for an overlapping copy (-Wrestrict).
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate += '/';
    candidate += program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// Throws (failing the running test with this text) unless `program` is
// installed.
inline void need_program(std::string_view program, std::string_view package) {
  if (!find_program(program).empty()) return;
  throw std::runtime_error(std::string(program) + " is not installed: install the Debian package " +
                           std::string(package) + " (scripts/setup.sh does)");
}

}  // namespace vorlen::test_support
