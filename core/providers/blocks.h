// Content blocks: the unit of content of every conversation message, and
// their JSON form, which is how messages keep them in the database.
//
// A `Block` is one of five variants (text, tool_use, tool_result, opaque,
// image). Their JSON form is written compactly with every field present, in
// declaration order after "type" (an absent `peer` as null), and read back by
// a strict reader that accepts the keys in any order, drops unknown keys,
// refuses a field given twice, fills the declared defaults, also takes the
// array form ["tag", field values...], and stops at the first problem with
// an error text that ends in " at line L column C".
//
// Blocks own their texts and JSON values and can be copied between tasks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {

class JsonReader;

struct Block {
  // A piece of message text.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // A tool call a model made; `input` holds its arguments.
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;
    bool operator==(const ToolUse&) const = default;
  };
  // The result of the tool_use whose `id` is `tool_use_id`; `peer` is the
  // other agent's slug for calls between agents.
  struct ToolResult {
    std::string tool_use_id;
    std::string name;
    std::string content;
    bool is_error = false;
    std::optional<std::string> peer;
    bool operator==(const ToolResult&) const = default;
  };
  // A provider's own content block, carried through whole and never shown.
  struct Opaque {
    std::string provider;
    Json raw;
    bool operator==(const Opaque&) const = default;
  };
  // A picture or document on this computer, by path; no file bytes.
  struct Image {
    std::string path;
    std::string media_type;
    std::string name;
    bool operator==(const Image&) const = default;
  };

  using Value = std::variant<Text, ToolUse, ToolResult, Opaque, Image>;
  Value value;

  Block(Text v) : value(std::move(v)) {}
  Block(ToolUse v) : value(std::move(v)) {}
  Block(ToolResult v) : value(std::move(v)) {}
  Block(Opaque v) : value(std::move(v)) {}
  Block(Image v) : value(std::move(v)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // The tag value: "text", "tool_use", "tool_result", "opaque" or "image".
  std::string_view tag() const;

  bool operator==(const Block&) const = default;
};

// Appends the block's compact JSON object to `out`. Cannot fail.
void block_to_json(const Block& block, std::string& out);
// The JSON array of the list; "[]" for an empty one.
std::string blocks_to_json(const std::vector<Block>& blocks);

// Reads a text that holds one JSON array of blocks and nothing else but
// white space. The error's message is the whole error text.
Result<std::vector<Block>> blocks_from_json(std::string_view text);

// The same rules for readers of larger records that hold a list of blocks
// (or one block) as one of their values; the reader is left just past it.
Result<std::vector<Block>> read_blocks(JsonReader& reader);
Result<Block> read_block(JsonReader& reader);

}  // namespace vorlen
