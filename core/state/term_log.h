// The terminal transcript the terminal panel shows: the newest lines of the
// commands agents ran, kept in the core state. The terminal operations fill
// it; this header only holds the record and its container.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/base/guarded.h"

namespace vorlen {

struct TermLine {
  std::uint64_t id = 0;
  std::string at;  // local "%H:%M:%S" when the line was opened
  std::int64_t agent_id = 0;
  std::string slug;
  std::string by;  // who ran it ("agent", "allowed", ...)
  std::string command;
  std::optional<std::string> output;
  std::optional<std::int32_t> code;
  std::optional<std::string> note;
  bool operator==(const TermLine&) const = default;
};

struct TermLog {
  static constexpr std::size_t kMaxLines = 400;
  Guarded<std::deque<TermLine>> lines;  // oldest first, at most kMaxLines
  // A new line takes the incremented value, so the first line of a run is 1.
  std::atomic<std::uint64_t> next_id{0};
};

}  // namespace vorlen
