// `read_rpc`: finds the operation a request names and hands the rest of the
// request to that operation's record reader (reader.h), all made from the
// table of operations.
//
// Order of checks: the request's shape, then the operation's name (wherever
// "op" stands among the keys), then the fields. A unit operation ignores every
// other member of an object, but its array form takes no further element.
#include <algorithm>

#include "core/base/text.h"
#include "core/rpc/reader.h"

namespace vorlen {

namespace {

using rpc_read::invalid_length;
using rpc_read::invalid_type;

// The names in byte order with their operations, for the lookup.
struct NameIndex {
  std::array<std::pair<std::string_view, OpName>, kOpCount> sorted{};
  NameIndex() {
    for (std::size_t i = 0; i < kOpCount; ++i) sorted[i] = {kOpNames[i], static_cast<OpName>(i)};
    std::sort(sorted.begin(), sorted.end());
  }
};

const NameIndex& name_index() {
  static const NameIndex index;
  return index;
}

std::string unknown_operation(const std::string& name) {
  std::string out = "unknown variant `" + echo_text(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kOpCount; ++i) {
    if (i) out += ", ";
    out += '`';
    out += kOpNames[i];
    out += '`';
  }
  return out;
}

using OpReader = bool (*)(Json& request, Rpc& out, std::string& err);

template <class V>
bool read_op(Json& request, Rpc& out, std::string& err) {
  if constexpr (rpc_read::Record<V>) {
    return rpc_read::read_record(request, true, out.value.emplace<V>(), err);
  } else {
    // A unit operation: in an array no element may follow the name.
    if (request.is_array() && request.size() > 1) {
      err = invalid_length(request.size() - 1, "0 elements in sequence");
      return false;
    }
    out.value.emplace<V>();
    return true;
  }
}

constexpr std::array<OpReader, kOpCount> kOpReaders = {
#define VORLEN_RPC_U(op, V) &read_op<Rpc::V>,
#define VORLEN_RPC_R(op, V, FIELDS) &read_op<Rpc::V>,
    VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R
};

// The "op" value (or first array element) to an operation.
bool read_op_name(const Json& v, OpName& out, std::string& err) {
  if (!v.is_string()) {
    err = invalid_type(v, "variant identifier");
    return false;
  }
  const auto& name = v.get_ref<const std::string&>();
  auto op = match_op_name(name);
  if (!op) {
    err = unknown_operation(name);
    return false;
  }
  out = *op;
  return true;
}

bool read_request(Json& request, Rpc& out, std::string& err) {
  OpName op{};
  if (request.is_object()) {
    auto it = request.find("op");
    if (it == request.end()) {
      err = rpc_read::missing_field("op");
      return false;
    }
    if (!read_op_name(*it, op, err)) return false;
  } else if (request.is_array()) {
    if (request.empty()) {
      err = rpc_read::missing_field("op");
      return false;
    }
    if (!read_op_name(request[0], op, err)) return false;
  } else {
    err = invalid_type(request, "internally tagged enum Rpc");
    return false;
  }
  return kOpReaders[static_cast<std::size_t>(op)](request, out, err);
}

template <class V>
Result<Rpc> read_one_op(Json& request) {
  Rpc out;
  std::string err;
  bool shaped = request.is_object() || (request.is_array() && !request.empty());
  if (!shaped) return Error(invalid_type(request, rpc_read::RecordSpec<V>::what));
  if (!read_op<V>(request, out, err)) return Error(std::move(err));
  return out;
}

}  // namespace

std::optional<OpName> match_op_name(std::string_view name) {
  const auto& sorted = name_index().sorted;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == sorted.end() || it->first != name) return std::nullopt;
  return it->second;
}

Result<Rpc> read_rpc(Json request) {
  Rpc out;
  std::string err;
  if (!read_request(request, out, err)) return Error(std::move(err));
  return out;
}

Result<Rpc> read_rpc_text(std::string_view text) {
  // Syntax errors, nesting past the limit, and numbers beyond the range of a
  // double ("1e400") all come back as the parser's error text.
  Json parsed = VORLEN_TRY(parse_json(text));
  return read_rpc(std::move(parsed));
}

#define VORLEN_RPC_U(op, V)
#define VORLEN_RPC_R(op, V, FIELDS) \
  Result<Rpc> read_rpc_##op(Json& request) { return read_one_op<Rpc::V>(request); }
VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R

Result<Rpc::NewItem> read_new_item(Json v) {
  return rpc_read::read_nested<Rpc::NewItem>(std::move(v));
}
Result<Rpc::ExistingSpot> read_existing_spot(Json v) {
  return rpc_read::read_nested<Rpc::ExistingSpot>(std::move(v));
}
Result<Rpc::Spot> read_spot(Json v) { return rpc_read::read_nested<Rpc::Spot>(std::move(v)); }
Result<Rpc::Zone> read_zone(Json v) { return rpc_read::read_nested<Rpc::Zone>(std::move(v)); }
Result<Rpc::ShareItem> read_share_item(Json v) {
  return rpc_read::read_nested<Rpc::ShareItem>(std::move(v));
}
Result<Rpc::KeepOnRemove> read_keep_on_remove(Json v) {
  return rpc_read::read_nested<Rpc::KeepOnRemove>(std::move(v));
}
Result<SettingsPatch> read_settings_patch(Json v) {
  return rpc_read::read_nested<SettingsPatch>(std::move(v));
}

Result<Rpc::Rule> read_rule(Json v) {
  Rpc::Rule out;
  std::string err;
  if (!rpc_read::read_value(v, out, err)) return Error(std::move(err));
  return out;
}

}  // namespace vorlen
