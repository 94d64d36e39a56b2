// The request value `Rpc`: one operation the interface asks for, with its
// typed fields, read from the JSON the desktop window, a phone or the widget
// endpoint sent.
//
// Every struct, the `OpName` enum and the list of names come from the one
// table in rpc_ops.h. `Rpc::Value` is a variant with one alternative per
// operation in table order, so the dispatcher either visits it (one arm per
// struct) or switches on `op()`; `OpName` values are the variant indices.
//
// Reading (`read_rpc`) checks names, shapes and JSON types only; what a value
// means (an allowed word, a range, whether an id exists) is the operation's
// concern. A request that does not read yields one error text, nothing of it
// survives, and the caller answers "bad request: " followed by that text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/rpc/rpc_ops.h"
#include "core/settings/settings.h"

namespace vorlen {

// One enumerator per operation, named as the operation, in table order.
enum class OpName : std::uint8_t {
#define VORLEN_RPC_U(op, V) op,
#define VORLEN_RPC_R(op, V, FIELDS) op,
  VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R
};

inline constexpr std::size_t kOpCount = 0
#define VORLEN_RPC_U(op, V) +1
#define VORLEN_RPC_R(op, V, FIELDS) +1
    VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R
    ;

// The operation names as the interface sends them, in table order.
inline constexpr std::array<std::string_view, kOpCount> kOpNames = {
#define VORLEN_RPC_U(op, V) #op,
#define VORLEN_RPC_R(op, V, FIELDS) #op,
    VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R
};

// True for the operations that carry no fields.
inline constexpr std::array<bool, kOpCount> kOpIsUnit = {
#define VORLEN_RPC_U(op, V) true,
#define VORLEN_RPC_R(op, V, FIELDS) false,
    VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R
};

constexpr std::string_view op_name(OpName op) { return kOpNames[static_cast<std::size_t>(op)]; }

// The operation whose name is exactly `name` (byte for byte), if any.
std::optional<OpName> match_op_name(std::string_view name);

namespace rpc_detail {
// The table's alternatives each expand to ", V", after a leading `void` that
// this drops: one step, where peeling one alternative at a time would cost a
// recursion 143 deep in every file that includes this header.
template <class Leading, class... Ts>
struct VariantOf {
  using type = std::variant<Ts...>;
};
}  // namespace rpc_detail

// The request structs live here; `Rpc` names each of them as `Rpc::Name`.
namespace rpc_request {

// Field types of the table.
using I64 = std::int64_t;
using F64 = double;
using Bool = bool;
using Str = std::string;
// Good name to whole amount, ordered by name (byte order).
using Goods = std::map<std::string, std::int64_t>;
using I64List = std::vector<std::int64_t>;
using StrList = std::vector<std::string>;
using OptI64 = std::optional<I64>;
using OptF64 = std::optional<F64>;
using OptBool = std::optional<Bool>;
using OptStr = std::optional<Str>;
using OptGoods = std::optional<Goods>;
using OptI64List = std::optional<I64List>;
using OptStrList = std::optional<StrList>;

// An always-allow rule of a project: a program that shell commands may run,
// or a folder inside which file work may go on, without asking.
struct Rule {
  enum class Kind : std::uint8_t { program, folder };
  Kind kind = Kind::program;
  std::string value;
  bool operator==(const Rule&) const = default;
};

#define F(T, name) T name{};
#define S(T, name) T name{};
#define B(T, name) T name{};
#define D(T, name) T name{};
#define A(T, name) T name{};

// Records nested in requests.
#define VORLEN_RPC_N(Name, FIELDS)                \
  struct Name {                                   \
    FIELDS                                        \
    bool operator==(const Name&) const = default; \
  };
VORLEN_RPC_RECORDS(VORLEN_RPC_N)
#undef VORLEN_RPC_N

using NewItemList = std::vector<NewItem>;
using ExistingSpotList = std::vector<ExistingSpot>;
using ZoneList = std::vector<Zone>;
using ShareItemList = std::vector<ShareItem>;
using OptSpot = std::optional<Spot>;
using OptKeepOnRemove = std::optional<KeepOnRemove>;

// One struct per operation, named as the operation in CamelCase.
#define VORLEN_RPC_U(op, V)                    \
  struct V {                                   \
    static constexpr OpName kOp = OpName::op;  \
    bool operator==(const V&) const = default; \
  };
#define VORLEN_RPC_R(op, V, FIELDS)            \
  struct V {                                   \
    static constexpr OpName kOp = OpName::op;  \
    FIELDS                                     \
    bool operator==(const V&) const = default; \
  };
VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R

#undef F
#undef S
#undef B
#undef D
#undef A

}  // namespace rpc_request

struct Rpc {
  // Field types of the table.
  using I64 = rpc_request::I64;
  using F64 = rpc_request::F64;
  using Bool = rpc_request::Bool;
  using Str = rpc_request::Str;
  using Json = ::vorlen::Json;
  using Goods = rpc_request::Goods;
  using I64List = rpc_request::I64List;
  using StrList = rpc_request::StrList;
  using OptI64 = rpc_request::OptI64;
  using OptF64 = rpc_request::OptF64;
  using OptBool = rpc_request::OptBool;
  using OptStr = rpc_request::OptStr;
  using OptGoods = rpc_request::OptGoods;
  using OptI64List = rpc_request::OptI64List;
  using OptStrList = rpc_request::OptStrList;
  using SettingsPatch = ::vorlen::SettingsPatch;
  using Rule = rpc_request::Rule;
  using NewItemList = rpc_request::NewItemList;
  using ExistingSpotList = rpc_request::ExistingSpotList;
  using ZoneList = rpc_request::ZoneList;
  using ShareItemList = rpc_request::ShareItemList;
  using OptSpot = rpc_request::OptSpot;
  using OptKeepOnRemove = rpc_request::OptKeepOnRemove;

  // The nested records and the operations' structs.
#define VORLEN_RPC_N(Name, FIELDS) using Name = rpc_request::Name;
  VORLEN_RPC_RECORDS(VORLEN_RPC_N)
#undef VORLEN_RPC_N
#define VORLEN_RPC_U(op, V) using V = rpc_request::V;
#define VORLEN_RPC_R(op, V, FIELDS) using V = rpc_request::V;
  VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R

  // The variant, one alternative per operation in table order.
#define VORLEN_RPC_U(op, V) , V
#define VORLEN_RPC_R(op, V, FIELDS) , V
  using Value = rpc_detail::VariantOf<void VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)>::type;
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R

  Value value;

  // Every member that touches the whole variant is defined once, in
  // rpc_value.cpp: a variant of 143 alternatives costs seconds of compile
  // time in each file that builds, moves, copies or destroys one inline.
  Rpc();
  Rpc(const Rpc&);
  Rpc(Rpc&&) noexcept;
  Rpc& operator=(const Rpc&);
  Rpc& operator=(Rpc&&) noexcept;
  ~Rpc();
  // One converting constructor per operation, for the same reason.
#define VORLEN_RPC_U(op, V) Rpc(V v);
#define VORLEN_RPC_R(op, V, FIELDS) Rpc(V v);
  VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R

  OpName op() const { return static_cast<OpName>(value.index()); }
  std::string_view name() const { return op_name(op()); }

  // The operation's struct if this request is that operation, else null.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  bool operator==(const Rpc&) const;
};

static_assert(kOpCount == 144);
static_assert(std::variant_size_v<Rpc::Value> == kOpCount);

// Reads one request: an object whose "op" names the operation and whose other
// members are its fields, or an array of the name followed by the fields in
// declaration order. The value is consumed (its strings move into the result).
// On failure the error's message is the whole reading error text, without
// "bad request: ", which the caller puts before it.
Result<Rpc> read_rpc(Json request);

// Parses `text` as JSON and reads it as above. A text that does not parse
// fails with the parser's message.
Result<Rpc> read_rpc_text(std::string_view text);

// The request as a JSON object with "op" and every field (none as null), for
// log lines: secret fields (API keys, tokens, codes, push subscriptions) are
// written "<redacted>" when given, and file bytes as their length.
Json redacted_json(const Rpc& rpc);

// The request as a JSON object that `read_rpc` reads back to the same value.
Json rpc_json(const Rpc& rpc);

// The same in the array form: the name, then the fields in declaration order.
Json rpc_array_json(const Rpc& rpc);

}  // namespace vorlen
