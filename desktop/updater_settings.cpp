// The "updater" entry: the program's constant value and its reader.
//
// The reader goes key by key through the JSON text, so that a key given
// twice (literally, or once in each of its two spellings) is caught, which
// a whole-value parse would hide by keeping the last. Keys it does not know
// are skipped.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/base/json_reader.h"
#include "core/web/url.h"
#include "desktop/updater.h"

namespace vorlen::desktop {
namespace {

enum class Key {
  endpoints,
  pubkey,
  insecure_transport,
  invalid_certs,
  invalid_hostnames,
  require_signed_version,
  allow_downgrades,
  windows,
};

struct KeyName {
  Key key;
  std::string_view name;        // as the error names it
  std::string_view hyphenated;  // the other spelling; empty: none
};

constexpr std::array<KeyName, 8> kKeys{{
    {Key::endpoints, "endpoints", ""},
    {Key::pubkey, "pubkey", ""},
    {Key::insecure_transport, "dangerousInsecureTransportProtocol",
     "dangerous-insecure-transport-protocol"},
    {Key::invalid_certs, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
    {Key::invalid_hostnames, "dangerousAcceptInvalidHostnames",
     "dangerous-accept-invalid-hostnames"},
    {Key::require_signed_version, "requireSignedVersion", "require-signed-version"},
    {Key::allow_downgrades, "allowDowngrades", "allow-downgrades"},
    {Key::windows, "windows", ""},
}};

constexpr std::string_view kInstallModes[] = {"basicUi", "quiet", "passive"};

const KeyName* find_key(std::string_view k) {
  for (const KeyName& n : kKeys) {
    if (k == n.name || (!n.hyphenated.empty() && k == n.hyphenated)) return &n;
  }
  return nullptr;
}

Result<bool> read_flag(JsonReader& in) {
  if (VORLEN_TRY(in.peek()) != JsonKind::Bool) return in.invalid_type("a boolean");
  Json v = VORLEN_TRY(in.read_value());
  return v.get<bool>();
}

Result<std::vector<std::string>> read_strings(JsonReader& in, std::string_view what) {
  if (VORLEN_TRY(in.peek()) != JsonKind::Array) return in.invalid_type(what);
  VORLEN_TRY(in.begin_array());
  std::vector<std::string> out;
  while (VORLEN_TRY(in.next_element())) {
    if (VORLEN_TRY(in.peek()) != JsonKind::String) return in.invalid_type("a string");
    out.push_back(VORLEN_TRY(in.read_string()));
  }
  return out;
}

// One endpoint as stored: the address parsed and written out again, which
// percent-encodes the template's braces in the path.
Result<std::string> read_endpoint(JsonReader& in) {
  if (VORLEN_TRY(in.peek()) != JsonKind::String) return in.invalid_type("an absolute address");
  std::string text = VORLEN_TRY(in.read_string());
  auto url = web::parse_url(text);
  if (!url || !url->special || url->host.empty()) {
    return in.fail("invalid value: `" + text + "` is not an absolute address");
  }
  return url->href();
}

Status read_windows(JsonReader& in, UpdaterSettings& s) {
  if (VORLEN_TRY(in.peek()) != JsonKind::Object)
    return in.invalid_type("the Windows installer settings");
  VORLEN_TRY(in.begin_object());
  bool mode = false, args = false;
  while (auto key = VORLEN_TRY(in.next_key())) {
    if (*key == "installMode" || *key == "install-mode") {
      if (std::exchange(mode, true)) return in.fail("duplicate field `installMode`");
      if (VORLEN_TRY(in.peek()) != JsonKind::String) return in.invalid_type("an install mode");
      std::string m = VORLEN_TRY(in.read_string());
      if (std::find(std::begin(kInstallModes), std::end(kInstallModes), m) ==
          std::end(kInstallModes)) {
        return in.fail("unknown variant `" + m +
                       "`, expected one of `basicUi`, `quiet`, `passive`");
      }
      s.install_mode = m;
    } else if (*key == "installerArgs" || *key == "installer-args") {
      if (std::exchange(args, true)) return in.fail("duplicate field `installerArgs`");
      s.installer_args = VORLEN_TRY(read_strings(in, "a list of installer arguments"));
    } else {
      VORLEN_TRY(in.skip_value());
    }
  }
  return ok_status();
}

Result<UpdaterSettings> read_entry(std::string_view text) {
  JsonReader in(text);
  if (VORLEN_TRY(in.peek()) != JsonKind::Object) return in.invalid_type("the updater settings");
  VORLEN_TRY(in.begin_object());
  UpdaterSettings s;
  std::set<Key> seen;
  while (auto key = VORLEN_TRY(in.next_key())) {
    const KeyName* k = find_key(*key);
    if (!k) {
      VORLEN_TRY(in.skip_value());
      continue;
    }
    if (!seen.insert(k->key).second)
      return in.fail("duplicate field `" + std::string(k->name) + "`");
    switch (k->key) {
      case Key::endpoints: {
        if (VORLEN_TRY(in.peek()) != JsonKind::Array) return in.invalid_type("a list of addresses");
        VORLEN_TRY(in.begin_array());
        while (VORLEN_TRY(in.next_element())) s.endpoints.push_back(VORLEN_TRY(read_endpoint(in)));
        break;
      }
      case Key::pubkey:
        if (VORLEN_TRY(in.peek()) != JsonKind::String) return in.invalid_type("a string");
        s.pubkey = VORLEN_TRY(in.read_string());
        break;
      case Key::insecure_transport: s.insecure_transport = VORLEN_TRY(read_flag(in)); break;
      case Key::invalid_certs: s.accept_invalid_certs = VORLEN_TRY(read_flag(in)); break;
      case Key::invalid_hostnames: s.accept_invalid_hostnames = VORLEN_TRY(read_flag(in)); break;
      case Key::require_signed_version: s.require_signed_version = VORLEN_TRY(read_flag(in)); break;
      case Key::allow_downgrades: s.allow_downgrades = VORLEN_TRY(read_flag(in)); break;
      case Key::windows: VORLEN_TRY(read_windows(in, s)); break;
    }
  }
  VORLEN_TRY(in.finish());
  if (!seen.contains(Key::pubkey)) return Error("missing field `pubkey`");
  if (!s.insecure_transport) {
    for (const std::string& e : s.endpoints) {
      if (!e.starts_with("https:")) {
        return Error("The configured updater endpoint must use a secure protocol like `https`.");
      }
    }
  }
  return s;
}

}  // namespace

std::string updater_entry_text() {
  Json entry = Json::object();
  entry["endpoints"] = Json::array({std::string(kUpdateEndpoint)});
  entry["pubkey"] = std::string(kUpdatePublicKey);
  return compact_json(entry);
}

Result<UpdaterSettings> read_updater_settings(std::string_view json_text) {
  auto s = read_entry(json_text);
  if (!s) return Error::wrap("the \"updater\" plugin settings are refused", s.error());
  return s;
}

}  // namespace vorlen::desktop
