// Content blocks and their JSON form; see blocks.h.
//
// The reader works on the streaming `JsonReader` so that it can stop at the
// first problem and name the place. Every variant is described once, in
// `kVariants`, by its tag and its fields in declaration order; the object
// form, the array form and the error texts all come from that one table.
#include "core/providers/blocks.h"

#include <array>

#include "core/base/json_reader.h"
#include "core/base/text.h"

namespace vorlen {

namespace {

enum class FieldType { Text, Bool, OptText, Any };

struct FieldDef {
  std::string_view key;
  FieldType type;
  bool has_default;
};

struct VariantDef {
  std::string_view tag;
  std::string_view name;  // as the length messages name it
  std::vector<FieldDef> fields;
};

// In declaration order; the index is the index into Block::Value.
const std::array<VariantDef, 5>& variants() {
  static const std::array<VariantDef, 5> kVariants = {{
      {"text", "Text", {{"text", FieldType::Text, false}}},
      {"tool_use",
       "ToolUse",
       {{"id", FieldType::Text, false},
        {"name", FieldType::Text, false},
        {"input", FieldType::Any, false}}},
      {"tool_result",
       "ToolResult",
       {{"tool_use_id", FieldType::Text, false},
        {"name", FieldType::Text, true},
        {"content", FieldType::Text, false},
        {"is_error", FieldType::Bool, true},
        {"peer", FieldType::OptText, true}}},
      {"opaque", "Opaque", {{"provider", FieldType::Text, false}, {"raw", FieldType::Any, false}}},
      {"image",
       "Image",
       {{"path", FieldType::Text, false},
        {"media_type", FieldType::Text, false},
        {"name", FieldType::Text, false}}},
  }};
  return kVariants;
}

std::string unknown_variant_text(std::string_view tag) {
  std::string out = "unknown variant `" + echo_text(tag) + "`, expected one of ";
  bool first = true;
  for (const auto& v : variants()) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(v.tag) + "`";
  }
  return out;
}

std::string elements(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Field values met so far, by field index; null Json stands for an absent peer.
using Slots = std::array<std::optional<Json>, 5>;

std::string take_text(Slots& s, std::size_t i) {
  return s[i] ? std::move(s[i]->get_ref<std::string&>()) : std::string();
}

// Builds the block once every slot holds a value or its field's default.
Block build(std::size_t variant, Slots& s) {
  switch (variant) {
    case 0: return Block::Text{take_text(s, 0)};
    case 1: return Block::ToolUse{take_text(s, 0), take_text(s, 1), std::move(*s[2])};
    case 2: {
      Block::ToolResult r{take_text(s, 0), take_text(s, 1), take_text(s, 2)};
      r.is_error = s[3] && s[3]->get<bool>();
      if (s[4] && s[4]->is_string()) r.peer = std::move(s[4]->get_ref<std::string&>());
      return r;
    }
    case 3: return Block::Opaque{take_text(s, 0), std::move(*s[1])};
    default: return Block::Image{take_text(s, 0), take_text(s, 1), take_text(s, 2)};
  }
}

// Whether a value read whole fits the field; the error text when not.
std::optional<std::string> type_error(const FieldDef& f, const Json& v) {
  switch (f.type) {
    case FieldType::Text:
      if (!v.is_string()) return invalid_type_text(v, "a string");
      break;
    case FieldType::Bool:
      if (!v.is_boolean()) return invalid_type_text(v, "a boolean");
      break;
    case FieldType::OptText:
      if (!v.is_string() && !v.is_null()) return invalid_type_text(v, "a string");
      break;
    case FieldType::Any: break;
  }
  return std::nullopt;
}

// The tag string at the reader, matched against the five tag values.
Result<std::size_t> read_tag(JsonReader& r) {
  JsonKind k = VORLEN_TRY(r.peek());
  if (k != JsonKind::String) return r.invalid_type("variant identifier");
  std::string tag = VORLEN_TRY(r.read_string());
  for (std::size_t i = 0; i < variants().size(); ++i) {
    if (variants()[i].tag == tag) return i;
  }
  return r.fail(unknown_variant_text(tag));
}

Result<Block> read_object_form(JsonReader& r) {
  VORLEN_TRY(r.begin_object());
  std::optional<std::size_t> variant;
  std::vector<std::pair<std::string, Json>> aside;
  for (;;) {
    std::optional<std::string> key = VORLEN_TRY(r.next_key());
    if (!key) break;
    if (*key == "type") {
      if (variant) return r.fail("duplicate field `type`");
      variant = VORLEN_TRY(read_tag(r));
    } else {
      Json value = VORLEN_TRY(r.read_value());
      aside.emplace_back(std::move(*key), std::move(value));
    }
  }
  if (!variant) return r.fail("missing field `type`");

  const VariantDef& def = variants()[*variant];
  Slots slots;
  for (auto& [key, value] : aside) {
    std::size_t i = 0;
    while (i < def.fields.size() && def.fields[i].key != key) ++i;
    if (i == def.fields.size()) continue;  // not a field of this variant: dropped
    if (slots[i]) return r.fail("duplicate field `" + key + "`");
    if (auto bad = type_error(def.fields[i], value)) return r.fail(*bad);
    slots[i] = std::move(value);
  }
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    if (!slots[i] && !def.fields[i].has_default) {
      return r.fail("missing field `" + std::string(def.fields[i].key) + "`");
    }
  }
  return build(*variant, slots);
}

// One field value of the array form, checked as it is read.
Result<Json> read_field(JsonReader& r, const FieldDef& f) {
  JsonKind k = VORLEN_TRY(r.peek());
  switch (f.type) {
    case FieldType::Text:
      if (k != JsonKind::String) return r.invalid_type("a string");
      break;
    case FieldType::Bool:
      if (k != JsonKind::Bool) return r.invalid_type("a boolean");
      break;
    case FieldType::OptText:
      if (k != JsonKind::String && k != JsonKind::Null) return r.invalid_type("a string");
      break;
    case FieldType::Any: break;
  }
  return r.read_value();
}

Result<Block> read_array_form(JsonReader& r) {
  VORLEN_TRY(r.begin_array());
  if (!VORLEN_TRY(r.next_element())) return r.fail("missing field `type`");
  std::size_t variant = VORLEN_TRY(read_tag(r));
  const VariantDef& def = variants()[variant];
  Slots slots;
  std::size_t given = 0;
  bool closed = false;
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    if (!closed && !VORLEN_TRY(r.next_element())) closed = true;
    if (closed) {
      if (!def.fields[i].has_default) {
        return r.fail("invalid length " + std::to_string(i) + ", expected struct variant Block::" +
                      std::string(def.name) + " with " + elements(def.fields.size()));
      }
      continue;
    }
    slots[i] = VORLEN_TRY(read_field(r, def.fields[i]));
    ++given;
  }
  if (!closed) {
    // Count what is left, so the message says how many values were given.
    bool extra = false;
    while (VORLEN_TRY(r.next_element())) {
      VORLEN_TRY(r.skip_value());
      ++given;
      extra = true;
    }
    if (extra) {
      std::size_t took = def.fields.size();
      return r.fail("invalid length " + std::to_string(given) + ", expected " +
                    (took == 1 ? std::string("1 element") : std::to_string(took) + " elements") +
                    " in sequence");
    }
  }
  return build(variant, slots);
}

void write_text_field(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  append_json_string(out, key);
  out += ':';
  append_json_string(out, value);
}

void write_json_field(std::string& out, std::string_view key, const Json& value) {
  out += ',';
  append_json_string(out, key);
  out += ':';
  append_json(out, value);
}

}  // namespace

std::string_view Block::tag() const { return variants()[value.index()].tag; }

void block_to_json(const Block& block, std::string& out) {
  out += "{\"type\":";
  append_json_string(out, block.tag());
  if (const auto* b = block.as<Block::Text>()) {
    write_text_field(out, "text", b->text);
  } else if (const auto* b = block.as<Block::ToolUse>()) {
    write_text_field(out, "id", b->id);
    write_text_field(out, "name", b->name);
    write_json_field(out, "input", b->input);
  } else if (const auto* b = block.as<Block::ToolResult>()) {
    write_text_field(out, "tool_use_id", b->tool_use_id);
    write_text_field(out, "name", b->name);
    write_text_field(out, "content", b->content);
    out += b->is_error ? ",\"is_error\":true" : ",\"is_error\":false";
    if (b->peer) {
      write_text_field(out, "peer", *b->peer);
    } else {
      out += ",\"peer\":null";
    }
  } else if (const auto* b = block.as<Block::Opaque>()) {
    write_text_field(out, "provider", b->provider);
    write_json_field(out, "raw", b->raw);
  } else if (const auto* b = block.as<Block::Image>()) {
    write_text_field(out, "path", b->path);
    write_text_field(out, "media_type", b->media_type);
    write_text_field(out, "name", b->name);
  }
  out += '}';
}

std::string blocks_to_json(const std::vector<Block>& blocks) {
  std::string out = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ',';
    block_to_json(blocks[i], out);
  }
  out += ']';
  return out;
}

Result<Block> read_block(JsonReader& r) {
  JsonKind k = VORLEN_TRY(r.peek());
  if (k == JsonKind::Object) return read_object_form(r);
  if (k == JsonKind::Array) return read_array_form(r);
  return r.invalid_type("internally tagged enum Block");
}

Result<std::vector<Block>> read_blocks(JsonReader& r) {
  JsonKind k = VORLEN_TRY(r.peek());
  if (k != JsonKind::Array) return r.invalid_type("a sequence");
  VORLEN_TRY(r.begin_array());
  std::vector<Block> blocks;
  while (VORLEN_TRY(r.next_element())) blocks.push_back(VORLEN_TRY(read_block(r)));
  return blocks;
}

Result<std::vector<Block>> blocks_from_json(std::string_view text) {
  JsonReader r(text);
  std::vector<Block> blocks = VORLEN_TRY(read_blocks(r));
  VORLEN_TRY(r.finish());
  return blocks;
}

}  // namespace vorlen
