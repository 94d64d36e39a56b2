// The record of one accounted model call; the core state keeps the last one
// for the snapshot, and the "spend" event carries it.
#pragma once

#include <cstdint>
#include <string>

namespace vorlen {

struct CallInfo {
  std::string agent;  // the calling agent's slug
  std::string model;
  std::uint64_t tokens = 0;  // the call's total tokens
  double cost = 0;           // dollars
  std::uint64_t ms = 0;
  std::string at;  // local RFC 3339 stamp
  bool operator==(const CallInfo&) const = default;
};

}  // namespace vorlen
