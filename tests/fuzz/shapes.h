// Deep and wide JSON shapes for the seeded fuzz drivers of every reader of
// outside JSON. Each reader wraps these texts where its input takes a value
// and must end with a value or its usual error, never a crash: nesting past
// the depth limit is refused before anything recurses into it, and long
// lists, many keys and long texts are read in one pass.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace vorlen::fuzz {

// `depth` arrays or objects inside each other, closed or left open.
inline std::string nested(std::size_t depth, bool objects = false, bool closed = true) {
  std::string out;
  out.reserve(depth * (objects ? 6 : 2) + 4);
  for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
  out += "0";
  if (closed) {
    for (std::size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
  }
  return out;
}

// One value nested `depth` levels, alternating arrays and objects.
inline std::string mixed(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += (i % 2) ? "{\"k\":" : "[";
    close.insert(close.begin(), (i % 2) ? '}' : ']');
  }
  return open + "null" + close;
}

// A list of `n` small values, an object of `n` keys, a text of `n` bytes.
inline std::string wide_list(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i ? ",{}" : "{}";
  return out + "]";
}
inline std::string wide_object(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[]";
  return out + "}";
}
inline std::string long_text(std::size_t n) { return "\"" + std::string(n, 'x') + "\""; }

// Brackets that sit inside texts, which count for nothing.
inline std::string brackets_in_text(std::size_t n) {
  return "[\"" + std::string(n, '[') + "\\\"" + std::string(n, '{') + "\"]";
}

// The shapes every driver tries, deep ones both just inside and far past the
// limit.
inline std::vector<std::string> deep_and_wide() {
  return {
      nested(kMaxJsonDepth - 8),
      nested(kMaxJsonDepth + 1),
      nested(100000),
      nested(100000, false, false),
      nested(20000, true),
      nested(20000, true, false),
      mixed(100000),
      wide_list(100000),
      wide_object(20000),
      long_text(1 << 20),
      brackets_in_text(100000),
  };
}

// Random bytes weighted towards the characters that open and close values.
inline std::string bracket_noise(std::mt19937_64& rng, std::size_t n) {
  static const char kBytes[] = "[[[[{{{{]]]}}}\"\\,:0a ";
  std::string out(n, ' ');
  for (char& c : out)
    c = kBytes[std::uniform_int_distribution<std::size_t>(0, sizeof kBytes - 2)(rng)];
  return out;
}

}  // namespace vorlen::fuzz
