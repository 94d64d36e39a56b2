// The catalogue of connectable services and the tests built on it: whether
// a connector is signed in for reading or writing, whether a write sign-in
// also covers reading, whether agents may write to it, the hints on allowing
// writes, and the entry the snapshot shows per configured connector.
//
// A connector name outside the catalogue is a custom connector: no template,
// its token sent as a bearer token, no fixed headers, no write actions and no
// sign-in provider. Every test here answers false rather than failing (an
// unreadable entry or an unparseable Grant counts as "not signed in"). All
// lookups compare names exactly.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/rpc/snapshot.h"

namespace vorlen::connectors {

// How a pasted token is sent.
struct Auth {
  enum class Kind { bearer, raw, basic, sign_in };
  Kind kind = Kind::bearer;
  std::string scope;  // sign_in only: the read scope the provider's sign-in must carry

  Json to_json() const;
};

struct ConnectorTemplate {
  std::string name;
  std::string title;
  std::string base_url;
  Auth auth;
  std::vector<std::pair<std::string, std::string>> headers;  // never sent to the interface
  std::string token_help;
  std::string example;
  bool own_address = false;

  Json to_json() const;
};

// The 17 templates in catalogue order, addresses from the origins table.
std::vector<ConnectorTemplate> connector_templates();
std::optional<ConnectorTemplate> find_connector_template(std::string_view name);

// "<connector>.write", the vault entry of a pasted write token.
std::string write_token_name(std::string_view connector);

bool connector_signed_in(const std::filesystem::path& data_root, std::string_view connector,
                         bool write);
bool write_grant_covers_read(const std::filesystem::path& data_root, std::string_view connector);
bool connector_can_write(const std::filesystem::path& data_root, std::string_view connector);

// Connector name → how the human allows writing, for the six that have one.
std::map<std::string, std::string> connector_write_hints();

// The snapshot's entry of a configured connector.
rpc::ConnectorEntry connector_entry(const std::filesystem::path& data_root, std::string_view name,
                                    std::string_view base_url);

}  // namespace vorlen::connectors
