// Connector names, addresses, paths, read bodies and pasted tokens; see
// requests.h.
#include "core/connectors/requests.h"

#include <cctype>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/connectors/catalog.h"
#include "core/oauth/token_cache.h"
#include "core/vault/vault.h"

namespace vorlen::connectors {

namespace {

constexpr std::string_view kPlainPath =
    "give a plain path, without encoded dots, slashes or control characters";
constexpr std::string_view kPathShape =
    "give a path that starts with / on the connector, such as /repos/owner/name";

bool control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool valid_connector_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<web::Url> parse_connector_address(std::string_view text) {
  auto url = web::parse_url(trim(text));
  if (!url) return Error("give the connector's full https address");
  if (url->scheme != "https" || url->host.empty())
    return Error("a connector's address must be https");
  if (!url->username.empty() || !url->password.empty()) {
    return Error("a connector's address can't carry a login; add the token separately");
  }
  return std::move(*url);
}

Result<std::string> connector_request_url(std::string_view address, std::string_view path) {
  std::string_view p = trim(path);
  for (char32_t c : to_u32(p)) {
    if (control_char(c)) return Error(std::string(kPlainPath));
  }
  std::string before_query = ascii_lower(p.substr(0, p.find('?')));
  for (std::string_view bad : {"%2e", "%2f", "%5c", "%00", "%0d", "%0a"}) {
    if (before_query.find(bad) != std::string::npos) return Error(std::string(kPlainPath));
  }
  if (p.empty() || p.front() != '/' || p.starts_with("//") ||
      p.find("..") != std::string_view::npos || p.find("://") != std::string_view::npos ||
      p.find('\\') != std::string_view::npos) {
    return Error(std::string(kPathShape));
  }
  web::Url base = VORLEN_TRY(parse_connector_address(address));
  std::string joined = base.href();
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += p;
  auto url = web::parse_url(joined);
  if (!url) return Error("that isn't a valid address: " + echo_text(joined));
  if (url->host != base.host) return Error("that path leaves the connector's address");
  return joined;
}

Status check_read_body(std::string_view connector, std::string_view path, const Json& body) {
  std::string_view p = path.substr(0, path.find('?'));
  if (connector == "notion") {
    if (p == "/v1/search" || (p.starts_with("/v1/databases/") && p.ends_with("/query")) ||
        (p.starts_with("/v1/data_sources/") && p.ends_with("/query"))) {
      return ok_status();
    }
    return Error("on notion, a body only goes with POST /v1/search or /v1/databases/<id>/query");
  }
  if (connector == "linear") {
    if (p != "/graphql") return Error("on linear, a body only goes with POST /graphql");
    auto it = body.is_object() ? body.find("query") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_string()) {
      return Error("give the GraphQL as body.query");
    }
    if (!is_graphql_query(it->get_ref<const std::string&>())) {
      return Error("only GraphQL queries: no mutations or subscriptions");
    }
    return ok_status();
  }
  return Error(std::string(connector) + " only takes plain reads; leave out the body");
}

bool is_graphql_query(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    line = line.substr(0, line.find('#'));
    if (!joined.empty() || start > 0) joined += ' ';
    joined += line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string lower = ascii_lower(joined);
  std::string word;
  auto is_word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c >= 'A' && c <= 'Z');
  };
  for (char c : lower + " ") {
    if (is_word_char(c)) {
      word += c;
      continue;
    }
    if (word == "mutation" || word == "subscription") return false;
    word.clear();
  }
  return true;
}

std::string hide_login(std::string text, std::string_view login) {
  constexpr std::string_view kHidden = "[login hidden]";
  auto hide = [&](std::string_view piece) {
    if (piece.size() <= 7) return;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + kHidden.size())) {
      text.replace(at, piece.size(), kHidden);
    }
  };
  hide(login);
  std::size_t start = 0;
  while (start <= login.size()) {
    std::size_t colon = login.find(':', start);
    hide(login.substr(start,
                      colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return text;
}

Status save_connector_token(const std::filesystem::path& data_root, std::string_view vault_name,
                            std::string_view token) {
  VORLEN_TRY(vault::vault_write(data_root, vault_name, token));
  oauth::forget_cached_token(vault_name);
  return ok_status();
}

void remove_connector_tokens(const std::filesystem::path& data_root, std::string_view connector) {
  for (const std::string& name : {std::string(connector), write_token_name(connector)}) {
    (void)vault::vault_remove(data_root, name);
    oauth::forget_cached_token(name);
  }
}

}  // namespace vorlen::connectors
