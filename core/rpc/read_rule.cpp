// The reader of an always-allow rule as a request carries it: either an object
// {"kind": "program" | "folder", "value": text} (other members passed over),
// or an array [kind, text] whose kind is the name or its index (0 program,
// 1 folder). The kind of the object form may also be written as an object of
// one member whose key is the name and whose value is null or {}.
#include "core/base/text.h"
#include "core/rpc/reader.h"

namespace vorlen::rpc_read {

namespace {

constexpr std::string_view kRuleWhat = "adjacently tagged enum Rule";

bool kind_from_name(const std::string& name, Rpc::Rule::Kind& out, std::string& err) {
  if (name == "program") {
    out = Rpc::Rule::Kind::program;
  } else if (name == "folder") {
    out = Rpc::Rule::Kind::folder;
  } else {
    err = "unknown variant `" + echo_text(name) + "`, expected `program` or `folder`";
    return false;
  }
  return true;
}

// The "kind" member of the object form.
bool read_tag(Json& v, Rpc::Rule::Kind& out, std::string& err) {
  if (v.is_string()) return kind_from_name(v.get_ref<const std::string&>(), out, err);
  if (!v.is_object()) {
    err = invalid_type(v, "string or map");
    return false;
  }
  auto& members = v.get_ref<Json::object_t&>();
  if (members.size() != 1) {
    err = invalid_value(v, "map with a single key");
    return false;
  }
  auto& [name, unit] = *members.begin();
  if (!kind_from_name(name, out, err)) return false;
  if (!unit.is_null() && !(unit.is_object() && unit.empty())) {
    err = invalid_type(unit, "unit");
    return false;
  }
  return true;
}

// The first element of the array form: a name or an index.
bool read_index(Json& v, Rpc::Rule::Kind& out, std::string& err) {
  if (v.is_string()) return kind_from_name(v.get_ref<const std::string&>(), out, err);
  bool index = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (!index) {
    err = invalid_type(v, "variant identifier");
    return false;
  }
  auto i = v.get<std::uint64_t>();
  if (i > 1) {
    err = invalid_value(v, "variant index 0 <= i < 2");
    return false;
  }
  out = i == 0 ? Rpc::Rule::Kind::program : Rpc::Rule::Kind::folder;
  return true;
}

}  // namespace

bool read_value(Json& v, Rpc::Rule& out, std::string& err) {
  if (v.is_object()) {
    bool have_kind = false;
    Json* value = nullptr;
    // "kind" sorts before "value", so the kind is known when the text comes.
    for (auto& [key, member] : v.get_ref<Json::object_t&>()) {
      if (key == "kind") {
        if (!read_tag(member, out.kind, err)) return false;
        have_kind = true;
      } else if (key == "value") {
        value = &member;
      }
    }
    if (!have_kind) {
      err = missing_field("kind");
      return false;
    }
    if (!value) {
      err = missing_field("value");
      return false;
    }
    return read_value(*value, out.value, err);
  }
  if (v.is_array()) {
    auto& items = v.get_ref<Json::array_t&>();
    if (items.empty()) {
      err = invalid_length(0, kRuleWhat);
      return false;
    }
    if (!read_index(items[0], out.kind, err)) return false;
    if (items.size() < 2) {
      err = invalid_length(1, kRuleWhat);
      return false;
    }
    if (!read_value(items[1], out.value, err)) return false;
    if (items.size() > 2) {
      err = invalid_length(items.size(), elements_in_sequence(2));
      return false;
    }
    return true;
  }
  err = invalid_type(v, kRuleWhat);
  return false;
}

}  // namespace vorlen::rpc_read
