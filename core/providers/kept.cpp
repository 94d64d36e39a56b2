// Kept messages and share items as JSON text; see kept.h.
//
// Both records are read by one reader driven by a table of their fields in
// declaration order, so the object form, the array form and the error texts
// come from one description of each record.
#include "core/providers/kept.h"

#include <array>
#include <limits>
#include <variant>

#include "core/base/json_reader.h"

namespace vorlen {

namespace {

enum class FieldKind { Text, OptText, Blocks, I64 };

struct Field {
  std::string_view key;
  FieldKind kind;
  bool has_default;  // only `peer`: absent reads as none
};

constexpr std::array<Field, 5> kKeptFields = {{{"role", FieldKind::Text, false},
                                               {"kind", FieldKind::Text, false},
                                               {"peer", FieldKind::OptText, true},
                                               {"text", FieldKind::Text, false},
                                               {"blocks", FieldKind::Blocks, false}}};
constexpr std::array<Field, 2> kShareFields = {
    {{"kind", FieldKind::Text, false}, {"id", FieldKind::I64, false}}};

// A field's value; monostate is a peer given as null.
using Value = std::variant<std::monostate, std::string, std::vector<Block>, std::int64_t>;

template <std::size_t N>
using Slots = std::array<std::optional<Value>, N>;

Result<Value> read_field(JsonReader& r, FieldKind kind) {
  JsonKind next = VORLEN_TRY(r.peek());
  switch (kind) {
    case FieldKind::OptText:
      if (next == JsonKind::Null) {
        VORLEN_TRY(r.read_value());
        return Value(std::monostate());
      }
      [[fallthrough]];
    case FieldKind::Text:
      if (next != JsonKind::String) return r.invalid_type("a string");
      return Value(VORLEN_TRY(r.read_string()));
    case FieldKind::Blocks: return Value(VORLEN_TRY(read_blocks(r)));
    case FieldKind::I64: {
      if (next != JsonKind::Number) return r.invalid_type("i64");
      Json v = VORLEN_TRY(r.read_value());
      if (v.is_number_integer() && !v.is_number_unsigned()) return Value(v.get<std::int64_t>());
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Value(static_cast<std::int64_t>(u));
        }
        return r.fail("invalid value: " + describe_json(v) + ", expected i64");
      }
      return r.fail(invalid_type_text(v, "i64"));
    }
  }
  return r.fail("unreachable field kind");
}

template <std::size_t N>
Result<Slots<N>> read_record(JsonReader& r, const std::array<Field, N>& fields,
                             std::string_view name) {
  Slots<N> slots;
  JsonKind next = VORLEN_TRY(r.peek());
  if (next == JsonKind::Object) {
    VORLEN_TRY(r.begin_object());
    for (;;) {
      std::optional<std::string> key = VORLEN_TRY(r.next_key());
      if (!key) break;
      std::size_t i = 0;
      while (i < N && fields[i].key != *key) ++i;
      if (i == N) {
        VORLEN_TRY(r.skip_value());  // not a field: dropped
        continue;
      }
      if (slots[i]) return r.fail("duplicate field `" + *key + "`");
      slots[i] = VORLEN_TRY(read_field(r, fields[i].kind));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!slots[i] && !fields[i].has_default)
        return r.fail("missing field `" + std::string(fields[i].key) + "`");
    }
    return slots;
  }
  if (next == JsonKind::Array) {
    VORLEN_TRY(r.begin_array());
    for (std::size_t i = 0; i < N; ++i) {
      if (!VORLEN_TRY(r.next_element())) {
        return r.fail("invalid length " + std::to_string(i) + ", expected struct " +
                      std::string(name) + " with " + std::to_string(N) +
                      (N == 1 ? " element" : " elements"));
      }
      slots[i] = VORLEN_TRY(read_field(r, fields[i].kind));
    }
    if (VORLEN_TRY(r.next_element())) return r.fail("trailing characters");
    return slots;
  }
  return r.invalid_type("struct " + std::string(name));
}

std::string take_text(std::optional<Value>& slot) {
  if (!slot) return {};
  auto* s = std::get_if<std::string>(&*slot);
  return s ? std::move(*s) : std::string();
}

template <class Rec, std::size_t N, class Build>
Result<std::vector<Rec>> read_list(std::string_view text, const std::array<Field, N>& fields,
                                   std::string_view name, Build build) {
  JsonReader r(text);
  JsonKind next = VORLEN_TRY(r.peek());
  if (next != JsonKind::Array) return r.invalid_type("a sequence");
  VORLEN_TRY(r.begin_array());
  std::vector<Rec> out;
  while (VORLEN_TRY(r.next_element())) {
    Slots<N> slots = VORLEN_TRY(read_record(r, fields, name));
    out.push_back(build(slots));
  }
  VORLEN_TRY(r.finish());
  return out;
}

void write_key(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  append_json_string(out, key);
  out += ':';
}

}  // namespace

std::string kept_list_to_json(const std::vector<Kept>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Kept& k = list[i];
    if (i) out += ',';
    out += '{';
    write_key(out, "role", true);
    append_json_string(out, k.role);
    write_key(out, "kind", false);
    append_json_string(out, k.kind);
    write_key(out, "peer", false);
    if (k.peer) {
      append_json_string(out, *k.peer);
    } else {
      out += "null";
    }
    write_key(out, "text", false);
    append_json_string(out, k.text);
    write_key(out, "blocks", false);
    out += blocks_to_json(k.blocks);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<Kept>> kept_list_from_json(std::string_view text) {
  return read_list<Kept>(text, kKeptFields, "Kept", [](Slots<5>& s) {
    Kept k;
    k.role = take_text(s[0]);
    k.kind = take_text(s[1]);
    if (s[2]) {
      if (auto* peer = std::get_if<std::string>(&*s[2])) k.peer = std::move(*peer);
    }
    k.text = take_text(s[3]);
    k.blocks = std::move(std::get<std::vector<Block>>(*s[4]));
    return k;
  });
}

std::string share_items_to_json(const std::vector<ShareItem>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '{';
    write_key(out, "kind", true);
    append_json_string(out, items[i].kind);
    write_key(out, "id", false);
    out += std::to_string(items[i].id);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<ShareItem>> share_items_from_json(std::string_view text) {
  return read_list<ShareItem>(text, kShareFields, "ShareItem", [](Slots<2>& s) {
    return ShareItem{take_text(s[0]), std::get<std::int64_t>(*s[1])};
  });
}

}  // namespace vorlen
