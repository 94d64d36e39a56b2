// The device view and the widget's agent entries.
#include "core/phone/device_view.h"

#include <cstdint>
#include <string_view>

namespace vorlen::phone {

OrderedJson device_view(const db::Device& device) { return device.to_json(); }

bool strict_json_equal(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Signed and unsigned integers are one kind here; compare their values.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_number() || b.is_number()) return false;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!strict_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !strict_json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

namespace {

Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

std::vector<Json> widget_agent_entries(const Json& agents, const Json& settlement_id) {
  std::vector<Json> out;
  if (!agents.is_array()) return out;
  for (const Json& agent : agents) {
    if (!strict_json_equal(member_or_null(agent, "vorlen_id"), settlement_id)) continue;
    Json entry = Json::object();
    entry["slug"] = member_or_null(agent, "slug");
    entry["state"] = member_or_null(agent, "state");
    entry["activity"] = member_or_null(agent, "activity");
    entry["mayor"] = member_or_null(agent, "is_mayor");
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vorlen::phone
