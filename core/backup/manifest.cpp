// The manifest of a backup archive: written in declaration order and
// pretty-printed, read field by field so that a missing, repeated or
// mistyped field is named in the error.
#include <limits>
#include <optional>
#include <set>

#include "core/backup/backup.h"
#include "core/base/json_reader.h"

namespace vorlen::backup {

namespace {

// An unsigned integer of at most `max`, or the error that names what was
// expected ("u32", "u64").
Result<std::uint64_t> read_unsigned(JsonReader& r, std::uint64_t max, std::string_view expected) {
  JsonKind k = VORLEN_TRY(r.peek());
  if (k != JsonKind::Number) return r.invalid_type(expected);
  Json v = VORLEN_TRY(r.read_value());
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return r.fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
  }
  return r.fail(invalid_type_text(v, expected));
}

Result<bool> read_bool(JsonReader& r) {
  JsonKind k = VORLEN_TRY(r.peek());
  if (k != JsonKind::Bool) return r.invalid_type("a boolean");
  Json v = VORLEN_TRY(r.read_value());
  return v.get<bool>();
}

Result<std::vector<std::string>> read_strings(JsonReader& r) {
  VORLEN_TRY(r.begin_array());
  std::vector<std::string> out;
  while (VORLEN_TRY(r.next_element())) out.push_back(VORLEN_TRY(r.read_string()));
  return out;
}

}  // namespace

std::string manifest_text(const BackupInfo& info) {
  OrderedJson o;
  o["format"] = info.format;
  o["version"] = info.version;
  o["created_at"] = info.created_at;
  o["app_version"] = info.app_version;
  o["villages"] = OrderedJson::array();
  for (const auto& v : info.villages) o["villages"].push_back(v);
  o["agents"] = info.agents;
  o["files"] = info.files;
  o["bytes"] = info.bytes;
  o["workspaces"] = info.workspaces;
  return o.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<BackupInfo> parse_manifest(std::string_view text) {
  JsonReader r(text);
  JsonKind k = VORLEN_TRY(r.peek());
  if (k != JsonKind::Object) return r.invalid_type("struct BackupInfo");
  VORLEN_TRY(r.begin_object());

  BackupInfo info;
  std::set<std::string> seen;
  while (auto key = VORLEN_TRY(r.next_key())) {
    const std::string& name = *key;
    static const std::set<std::string> known = {"format",      "version",  "created_at",
                                                "app_version", "villages", "agents",
                                                "files",       "bytes",    "workspaces"};
    if (!known.contains(name)) {
      VORLEN_TRY(r.skip_value());
      continue;
    }
    if (!seen.insert(name).second) return r.fail("duplicate field `" + name + "`");
    if (name == "format") {
      info.format = VORLEN_TRY(r.read_string());
    } else if (name == "version") {
      info.version = static_cast<std::uint32_t>(
          VORLEN_TRY(read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32")));
    } else if (name == "created_at") {
      info.created_at = VORLEN_TRY(r.read_string());
    } else if (name == "app_version") {
      info.app_version = VORLEN_TRY(r.read_string());
    } else if (name == "villages") {
      info.villages = VORLEN_TRY(read_strings(r));
    } else if (name == "agents") {
      info.agents = VORLEN_TRY(read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64"));
    } else if (name == "files") {
      info.files = VORLEN_TRY(read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64"));
    } else if (name == "bytes") {
      info.bytes = VORLEN_TRY(read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64"));
    } else {
      info.workspaces = VORLEN_TRY(read_bool(r));
    }
  }
  for (const char* required :
       {"format", "version", "created_at", "app_version", "villages", "agents", "files"}) {
    if (!seen.contains(required)) return r.fail("missing field `" + std::string(required) + "`");
  }
  VORLEN_TRY(r.finish());
  return info;
}

Json backup_info_json(const BackupInfo& info) {
  Json o = Json::object();
  o["format"] = info.format;
  o["version"] = info.version;
  o["created_at"] = info.created_at;
  o["app_version"] = info.app_version;
  o["villages"] = info.villages;
  o["agents"] = info.agents;
  o["files"] = info.files;
  o["bytes"] = info.bytes;
  o["workspaces"] = info.workspaces;
  return o;
}

}  // namespace vorlen::backup
