// The machinery behind `read_rpc`: the rules every request record and every
// record nested in a request is read by, the texts of reading errors, and one
// field table per record made from the table of operations.
//
// Internal to the rpc reader and its tests; the rest of the program calls
// `read_rpc` (rpc.h).
//
// Rules, in brief. A record comes as an object (members visited in ascending
// byte order of their keys, which is how `Json` holds them) or as an array
// (fields by position, in declaration order). In an object a key that names no
// field is passed over whatever its value; a field's value is read by its
// type; the first failing value ends the read; then the first required field
// not given, in declaration order, is reported missing. In an array every
// field needs its element (null for none) except trailing fields that have a
// default; fewer or more elements end the read with a length error, whose
// count leaves out the fields added after a record's first form. Values
// are never converted between text and numbers; an integer is accepted where
// a floating-point number is wanted. Strings are moved out of the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/rpc/rpc.h"

namespace vorlen::rpc_read {

// ---- error texts ----------------------------------------------------------

// How a value is shown inside an error: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe(const Json& v);

// The shortest text that reads back as `d`, always with a decimal point or an
// exponent: 5.0, 1.5, 1e20, 1e-7.
std::string float_text(double d);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
// "N element(s) in sequence", the expectation when an array is too long.
std::string elements_in_sequence(std::size_t n);
// `what` + " with N element(s)", the expectation when an array is too short.
std::string with_elements(std::string_view what, std::size_t n);

// ---- field tables ----------------------------------------------------------

enum class FieldKind : std::uint8_t {
  plain,      // required, or optional when its type is std::optional
  secret,     // as plain; masked in log lines
  bulk,       // as plain; shown by its size in log lines
  defaulted,  // may be absent (and left out at the end of an array)
  added,      // as defaulted; not counted in the too-few error of an array
};

constexpr bool has_default(FieldKind kind) {
  return kind == FieldKind::defaulted || kind == FieldKind::added;
}

template <class Rec, class T>
struct Field {
  using Type = T;
  std::string_view key;
  T Rec::*member;
  FieldKind kind;
};

// "auto_" names the key "auto": members may not be called by a keyword.
constexpr std::string_view key_of(std::string_view member) {
  return member.ends_with('_') ? member.substr(0, member.size() - 1) : member;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class F>
constexpr bool is_required(const F& f) {
  return !has_default(f.kind) && !IsOptional<typename F::Type>::value;
}

// RecordSpec<Rec>: `what`, the record's name in errors ("struct variant
// Rpc::Chat", "struct Spot"), and `fields`, a tuple of Field in declaration
// order. Specialised for every record of the table, for SettingsPatch.
template <class Rec>
struct RecordSpec;

#define F(T, name) Field<Self, Rpc::T>{key_of(#name), &Self::name, FieldKind::plain},
#define S(T, name) Field<Self, Rpc::T>{key_of(#name), &Self::name, FieldKind::secret},
#define B(T, name) Field<Self, Rpc::T>{key_of(#name), &Self::name, FieldKind::bulk},
#define D(T, name) Field<Self, Rpc::T>{key_of(#name), &Self::name, FieldKind::defaulted},
#define A(T, name) Field<Self, Rpc::T>{key_of(#name), &Self::name, FieldKind::added},
#define VORLEN_RPC_N(Name, FIELDS)                            \
  template <>                                                 \
  struct RecordSpec<Rpc::Name> {                              \
    using Self = Rpc::Name;                                   \
    static constexpr std::string_view what = "struct " #Name; \
    static constexpr auto fields = std::tuple{FIELDS};        \
  };
VORLEN_RPC_RECORDS(VORLEN_RPC_N)
#undef VORLEN_RPC_N
#define VORLEN_RPC_U(op, V)
#define VORLEN_RPC_R(op, V, FIELDS)                                     \
  template <>                                                           \
  struct RecordSpec<Rpc::V> {                                           \
    using Self = Rpc::V;                                                \
    static constexpr std::string_view what = "struct variant Rpc::" #V; \
    static constexpr auto fields = std::tuple{FIELDS};                  \
  };
VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R
#undef F
#undef S
#undef B
#undef D
#undef A

template <>
struct RecordSpec<SettingsPatch> {
  using Self = SettingsPatch;
  static constexpr std::string_view what = "struct SettingsPatch";
  static constexpr auto fields = std::tuple{
      Field<Self, std::optional<std::string>>{"default_model", &Self::default_model,
                                              FieldKind::plain},
      Field<Self, std::optional<std::string>>{"reference_model", &Self::reference_model,
                                              FieldKind::plain},
      Field<Self, std::optional<std::uint8_t>>{"budget_reset_hour", &Self::budget_reset_hour,
                                               FieldKind::plain},
      Field<Self, std::optional<double>>{"daily_budget", &Self::daily_budget, FieldKind::plain},
      Field<Self, std::optional<std::string>>{"sandbox_mode", &Self::sandbox_mode,
                                              FieldKind::plain},
      Field<Self, std::optional<std::string>>{"theme", &Self::theme, FieldKind::plain},
      Field<Self, std::optional<std::string>>{"time_of_day", &Self::time_of_day, FieldKind::plain},
      Field<Self, std::optional<std::string>>{"openai_base_url", &Self::openai_base_url,
                                              FieldKind::plain},
      Field<Self, std::optional<std::string>>{"ollama_url", &Self::ollama_url, FieldKind::plain},
      Field<Self, std::optional<std::string>>{"public_url", &Self::public_url, FieldKind::plain},
      Field<Self, std::optional<std::string>>{"quiet_hours", &Self::quiet_hours, FieldKind::plain},
      Field<Self, std::optional<bool>>{"usage_count", &Self::usage_count, FieldKind::plain},
  };
};

template <class Rec>
concept Record = requires {
  RecordSpec<Rec>::fields;
};

template <class Rec>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordSpec<Rec>::fields)>>;
}

// Whether the fields that an array may leave out come last, defaulted ones
// before added ones: a field without a default after one with a default
// would make that default unreachable in the array form, and an added field
// before an older one would change what the older callers send.
constexpr int trail_rank(FieldKind kind) {
  return kind == FieldKind::added ? 2 : kind == FieldKind::defaulted ? 1 : 0;
}

template <class Rec>
constexpr bool defaults_trail() {
  return std::apply(
      [](const auto&... f) {
        const FieldKind kinds[] = {f.kind..., FieldKind::added};
        for (std::size_t i = 0; i + 1 < std::size(kinds); ++i) {
          if (trail_rank(kinds[i]) > trail_rank(kinds[i + 1])) return false;
        }
        return true;
      },
      RecordSpec<Rec>::fields);
}

// The count in the too-few error of the array form: the fields of the
// record's first form, which leaves out the added ones.
template <class Rec>
constexpr std::size_t first_form_count() {
  return std::apply(
      [](const auto&... f) {
        return (std::size_t{0} + ... + (f.kind == FieldKind::added ? 0 : 1));
      },
      RecordSpec<Rec>::fields);
}

// ---- reading values ----------------------------------------------------------
// Each reads `v` (which it may empty: strings and values are moved) into
// `out`, or sets `err` and returns false.

bool read_value(Json& v, std::int64_t& out, std::string& err);
bool read_value(Json& v, std::uint8_t& out, std::string& err);
bool read_value(Json& v, double& out, std::string& err);
bool read_value(Json& v, bool& out, std::string& err);
bool read_value(Json& v, std::string& out, std::string& err);
bool read_value(Json& v, Json& out, std::string& err);
bool read_value(Json& v, Rpc::Goods& out, std::string& err);
bool read_value(Json& v, Rpc::Rule& out, std::string& err);
template <class T>
bool read_value(Json& v, std::vector<T>& out, std::string& err);
template <class T>
bool read_value(Json& v, std::optional<T>& out, std::string& err);
template <Record Rec>
bool read_value(Json& v, Rec& out, std::string& err);

// Reads a record from an object or an array. With `request` set, `v` is a
// whole request: the object's "op" member and the array's first element
// (the operation's name) are passed over.
template <Record Rec>
bool read_record(Json& v, bool request, Rec& out, std::string& err) {
  constexpr auto& fields = RecordSpec<Rec>::fields;
  constexpr std::size_t n = field_count<Rec>();
  static_assert(n <= 32);
  static_assert(defaults_trail<Rec>(), "fields with a default must come last");

  if (v.is_object()) {
    std::uint32_t seen = 0;
    for (auto& member : v.get_ref<Json::object_t&>()) {
      const std::string& key = member.first;
      Json& value = member.second;
      if (request && key == "op") continue;
      bool ok = true;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((key == std::get<I>(fields).key
                    ? (ok = read_value(value, out.*(std::get<I>(fields).member), err),
                       seen |= (1u << I), true)
                    : false) ||
               ...);
      }
      (std::make_index_sequence<n>{});
      if (!ok) return false;
    }
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(((is_required(std::get<I>(fields)) && !(seen & (1u << I)))
                  ? (err = missing_field(std::get<I>(fields).key), ok = false, true)
                  : false) ||
             ...);
    }
    (std::make_index_sequence<n>{});
    return ok;
  }

  auto& items = v.get_ref<Json::array_t&>();
  const std::size_t first = request ? 1 : 0;
  const std::size_t given = items.size() - first;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I < given ? !(ok = read_value(items[first + I], out.*(std::get<I>(fields).member), err))
            : has_default(std::get<I>(fields).kind)
                ? false
                : (err = invalid_length(
                       I, with_elements(RecordSpec<Rec>::what, first_form_count<Rec>())),
                   ok = false, true)) ||
           ...);
  }
  (std::make_index_sequence<n>{});
  if (!ok) return false;
  if (given > n) {
    err = invalid_length(given, elements_in_sequence(n));
    return false;
  }
  return true;
}

template <class T>
bool read_value(Json& v, std::vector<T>& out, std::string& err) {
  if (!v.is_array()) {
    err = invalid_type(v, "a sequence");
    return false;
  }
  auto& items = v.get_ref<Json::array_t&>();
  out.clear();
  out.reserve(items.size());
  for (Json& item : items) {
    if (!read_value(item, out.emplace_back(), err)) return false;
  }
  return true;
}

template <class T>
bool read_value(Json& v, std::optional<T>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return read_value(v, out.emplace(), err);
}

template <Record Rec>
bool read_value(Json& v, Rec& out, std::string& err) {
  if (!v.is_object() && !v.is_array()) {
    err = invalid_type(v, RecordSpec<Rec>::what);
    return false;
  }
  return read_record(v, false, out, err);
}

// A nested record read alone, as the readers of the records that hold it do.
template <Record Rec>
Result<Rec> read_nested(Json v) {
  Rec out;
  std::string err;
  if (!read_value(v, out, err)) return Error(std::move(err));
  return out;
}

}  // namespace vorlen::rpc_read

namespace vorlen {

// The readers of the records nested in requests, each taking one JSON value.
Result<Rpc::NewItem> read_new_item(Json v);
Result<Rpc::ExistingSpot> read_existing_spot(Json v);
Result<Rpc::Spot> read_spot(Json v);
Result<Rpc::Zone> read_zone(Json v);
Result<Rpc::ShareItem> read_share_item(Json v);
Result<Rpc::KeepOnRemove> read_keep_on_remove(Json v);
Result<SettingsPatch> read_settings_patch(Json v);
Result<Rpc::Rule> read_rule(Json v);

// One record reader per operation with fields, `read_rpc_<op>`: given the
// whole request (object or array; its "op" member or first element is passed
// over), the operation's `Rpc` value or the reading error.
#define VORLEN_RPC_U(op, V)
#define VORLEN_RPC_R(op, V, FIELDS) Result<Rpc> read_rpc_##op(Json& request);
VORLEN_RPC_OPS(VORLEN_RPC_U, VORLEN_RPC_R)
#undef VORLEN_RPC_U
#undef VORLEN_RPC_R

}  // namespace vorlen
