// A row of a table as one line of text, for tests that compare two
// databases row by row: sorted lists of lines show what one lost or gained.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/db/sqlite.h"

namespace vorlen::db::testing {

// "<table>:" and each value with the letter of its type before it, so that
// the integer 1 and the text "1" differ.
inline std::string row_text(const std::string& table, const Row& r) {
  std::string line = table + ":";
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Value& v = r.at(i);
    switch (v.index()) {
      case 0: line += " null"; break;
      case 1: line += " i" + std::to_string(std::get<std::int64_t>(v)); break;
      case 2: line += " r" + std::to_string(std::get<double>(v)); break;
      case 3: line += " t" + std::get<std::string>(v); break;
      default: line += " b" + std::get<Blob>(v).bytes; break;
    }
  }
  return line;
}

}  // namespace vorlen::db::testing
