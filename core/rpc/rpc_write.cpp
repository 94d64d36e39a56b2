// Writing a request back as JSON: `rpc_json` (what `read_rpc` reads back to
// the same value) and `redacted_json` (the same for log lines, with secrets
// masked and file bytes shown by size). Both come from the field tables.
#include "core/rpc/reader.h"

namespace vorlen {

namespace {

using rpc_read::FieldKind;
using rpc_read::Record;
using rpc_read::RecordSpec;

struct Writer {
  bool redact = false;

  Json value(const std::int64_t& v) const { return v; }
  Json value(const std::uint8_t& v) const { return v; }
  Json value(const double& v) const { return v; }
  Json value(const bool& v) const { return v; }
  Json value(const std::string& v) const { return v; }
  Json value(const Json& v) const { return v; }
  Json value(const Rpc::Goods& v) const {
    Json out = Json::object();
    for (const auto& [name, count] : v) out[name] = count;
    return out;
  }
  Json value(const Rpc::Rule& v) const {
    return Json{{"kind", v.kind == Rpc::Rule::Kind::program ? "program" : "folder"},
                {"value", v.value}};
  }
  template <class T>
  Json value(const std::vector<T>& v) const {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(value(item));
    return out;
  }
  template <class T>
  Json value(const std::optional<T>& v) const {
    return v ? value(*v) : Json();
  }
  template <Record Rec>
  Json value(const Rec& rec) const {
    Json out = Json::object();
    fields(rec, [&](std::string_view key, Json v) { out[std::string(key)] = std::move(v); });
    return out;
  }

  template <class T>
  Json field(const T& v, FieldKind kind) const {
    if (redact && kind == FieldKind::secret) {
      bool given = true;
      if constexpr (rpc_read::IsOptional<T>::value) given = v.has_value();
      if constexpr (std::is_same_v<T, Json>) given = !v.is_null();
      return given ? Json("<redacted>") : Json();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (redact && kind == FieldKind::bulk) {
        std::string shown = std::to_string(v.size());
        shown.insert(shown.begin(), '<');
        shown += " bytes>";
        return shown;
      }
    }
    return value(v);
  }

  // Calls `emit(key, json)` for each field of `rec` in declaration order.
  template <Record Rec, class Emit>
  void fields(const Rec& rec, Emit&& emit) const {
    std::apply([&](const auto&... f) { (emit(f.key, field(rec.*(f.member), f.kind)), ...); },
               RecordSpec<Rec>::fields);
  }
};

Json write(const Rpc& rpc, bool redact) {
  Writer w{redact};
  Json out = Json::object();
  out["op"] = std::string(rpc.name());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (Record<V>) {
          w.fields(v, [&](std::string_view key, Json j) { out[std::string(key)] = std::move(j); });
        }
      },
      rpc.value);
  return out;
}

}  // namespace

Json rpc_json(const Rpc& rpc) { return write(rpc, false); }

Json redacted_json(const Rpc& rpc) { return write(rpc, true); }

Json rpc_array_json(const Rpc& rpc) {
  Writer w;
  Json out = Json::array({std::string(rpc.name())});
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (Record<V>)
          w.fields(v, [&](std::string_view, Json j) { out.push_back(std::move(j)); });
      },
      rpc.value);
  return out;
}

}  // namespace vorlen
