// A strict, streaming JSON reader whose errors carry our own texts and the
// place where reading stopped, and the compact writer that mirrors it.
//
// Records stored as JSON text (content blocks, kept messages, share items,
// request records) are read field by field with `JsonReader`, so a record
// reader can stop at the first problem and say where: every error text ends
// with " at line L column C" (both from 1; the column counts characters, and
// names the place just past the last character consumed). Arrays and objects
// may nest at most `kMaxDepth` levels in one text.
//
// Values read whole come back as `Json`: keys unique and in ascending byte
// order (a repeated key keeps its last value); a number without fraction or
// exponent is a 64-bit integer (unsigned when not negative) when it fits,
// otherwise a double. Strings must be valid UTF-8.
//
// The writer is the canonical compact form: no white space, keys in ascending
// byte order, only the quotation mark, the backslash and control characters
// escaped (short escapes for \b \f \n \r \t, \u00xx for the others); every
// other character, "/" and non-ASCII included, is written as itself. Invalid
// UTF-8 in a text being written is replaced by U+FFFD, so the output always
// reads back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {

enum class JsonKind { Null, Bool, Number, String, Array, Object };

class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = kMaxJsonDepth;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value, after white space, without consuming it.
  // Fails at the end of the text or at a byte that starts no value.
  Result<JsonKind> peek();

  // The next value, whole.
  Result<Json> read_value();
  // The next value, which must be a string; anything else fails with
  // "invalid type: …, expected a string".
  Result<std::string> read_string();

  // Arrays: begin_array() consumes "["; then next_element() is true while an
  // element follows (the caller reads it) and false once "]" was consumed.
  Status begin_array();
  Result<bool> next_element();

  // Objects: begin_object() consumes "{"; then next_key() gives each key (the
  // ":" after it consumed, the caller reads the value) and nullopt once "}"
  // was consumed.
  Status begin_object();
  Result<std::optional<std::string>> next_key();

  // Skips the next value whole.
  Status skip_value();

  // Only white space may remain ("trailing characters").
  Status finish();

  // "invalid type: <the next value>, expected <expected>": a scalar is read
  // to describe it, an array or object only peeked at.
  Error invalid_type(std::string_view expected);

  // `message` + " at line L column C" for the current place.
  Error fail(std::string_view message) const;

  // Line and column (from 1) of the current place.
  std::size_t line() const;
  std::size_t column() const;

 private:
  void skip_ws();
  Result<Json> read_scalar();
  Result<std::string> read_string_raw();  // at the opening quote
  Result<Json> read_number();
  Status read_literal(std::string_view word);
  Status enter();  // one level deeper, or "recursion limit exceeded"

  std::string_view text_;
  std::size_t pos_ = 0;
  // One entry per open container: whether it has had no element or key yet.
  std::vector<bool> fresh_;
};

// How "invalid type: …" describes a value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);
// "invalid type: " + describe_json(value) + ", expected " + expected.
std::string invalid_type_text(const Json& value, std::string_view expected);

// The canonical compact writer (see the top of this file).
void append_json_string(std::string& out, std::string_view text);
void append_json(std::string& out, const Json& value);
std::string compact_json(const Json& value);

}  // namespace vorlen
