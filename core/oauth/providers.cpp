// The sign-in providers; see providers.h.
#include "core/oauth/providers.h"

#include "core/base/json_reader.h"
#include "core/base/registered.h"
#include "core/oauth/origins.h"
#include "core/oauth/token_cache.h"
#include "core/platform/files.h"
#include "core/vault/vault.h"
#include "seal/seal.h"

// The build's own values; empty in the standard build (see CMakeLists.txt).
#ifndef VORLEN_OAUTH_CLIENT_IDS
#define VORLEN_OAUTH_CLIENT_IDS ""
#endif
#ifndef VORLEN_GOOGLE_CLIENT_SECRET
#define VORLEN_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef VORLEN_SIGNIN_SERVICE_KEY
#define VORLEN_SIGNIN_SERVICE_KEY ""
#endif

namespace vorlen::oauth {

namespace {

constexpr std::string_view kGoogleScopeBase = "https://www.googleapis.com";
// The client file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxClientFile = 64 * 1024;

BuildValues compiled_values() {
  BuildValues v;
  std::string_view ids = VORLEN_OAUTH_CLIENT_IDS;
  while (!ids.empty()) {
    std::size_t comma = ids.find(',');
    std::string_view pair = ids.substr(0, comma);
    ids = comma == std::string_view::npos ? std::string_view() : ids.substr(comma + 1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq > 0 && eq + 1 < pair.size()) {
      v.client_ids.emplace(pair.substr(0, eq), pair.substr(eq + 1));
    }
  }
  if (std::string_view s = VORLEN_GOOGLE_CLIENT_SECRET; !s.empty())
    v.google_client_secret = std::string(s);
  if (std::string_view k = VORLEN_SIGNIN_SERVICE_KEY; !k.empty()) v.service_key = std::string(k);
  return v;
}

// Holds the compiled-in values until a test sets others; made on first use,
// since reading them is not a constant initialiser.
Registered<BuildValues>& values() {
  static Registered<BuildValues> v(compiled_values());
  return v;
}

std::optional<std::string> member_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string google_scope(std::string_view path) {
  return std::string(kGoogleScopeBase) + std::string(path);
}

std::vector<SignInProvider> sign_in_providers() {
  std::vector<SignInProvider> t;
  t.push_back(
      {"google",
       "Google",
       {"gmail", "google-calendar", "google-drive", "google-docs", "google-sheets", "google-tasks"},
       "Gmail, Calendar, Drive, Docs, Sheets and Tasks, read-only",
       service_origin("google-accounts") + "/o/oauth2/v2/auth",
       service_origin("google-oauth") + "/token",
       {google_scope("/auth/gmail.readonly"), google_scope("/auth/calendar.readonly"),
        google_scope("/auth/drive.readonly"), google_scope("/auth/documents.readonly"),
        google_scope("/auth/spreadsheets.readonly"), google_scope("/auth/tasks.readonly")},
       {google_scope("/auth/gmail.compose"), google_scope("/auth/calendar.events")},
       "scope",
       " ",
       {{"access_type", "offline"}, {"prompt", "consent"}},
       "127.0.0.1",
       true});
  t.push_back({"microsoft",
               "Microsoft 365",
               {"microsoft-365"},
               "Outlook mail, Outlook calendar and OneDrive, read-only",
               service_origin("microsoft-login") + "/common/oauth2/v2.0/authorize",
               service_origin("microsoft-login") + "/common/oauth2/v2.0/token",
               {"offline_access", "User.Read", "Mail.Read", "Calendars.Read", "Files.Read"},
               {},
               "scope",
               " ",
               {{"response_mode", "query"}, {"prompt", "select_account"}},
               "localhost",
               true});
  t.push_back({"slack",
               "Slack",
               {"slack"},
               "channels you're in, read-only",
               service_origin("slack") + "/oauth/v2/authorize",
               "",
               {"channels:read", "channels:history", "groups:read", "groups:history", "users:read",
                "search:read"},
               {"chat:write"},
               "user_scope",
               ",",
               {},
               std::nullopt,
               false});
  t.push_back({"notion",
               "Notion",
               {"notion"},
               "the pages you pick, read-only",
               service_origin("notion-api") + "/v1/oauth/authorize",
               "",
               {},
               {},
               "scope",
               " ",
               {{"owner", "user"}},
               std::nullopt,
               false});
  t.push_back({"linear",
               "Linear",
               {"linear"},
               "issues and projects, read-only",
               service_origin("linear") + "/oauth/authorize",
               "",
               {"read"},
               {"read", "issues:create", "comments:create"},
               "scope",
               ",",
               {{"prompt", "consent"}},
               std::nullopt,
               true});
  t.push_back({"todoist",
               "Todoist",
               {"todoist"},
               "tasks and projects, read-only",
               service_origin("todoist") + "/oauth/authorize",
               "",
               {"data:read"},
               {},
               "scope",
               ",",
               {},
               std::nullopt,
               false});
  return t;
}

std::optional<SignInProvider> find_sign_in_provider(std::string_view name) {
  for (auto& p : sign_in_providers()) {
    if (p.name == name) return std::move(p);
  }
  return std::nullopt;
}

std::optional<SignInProvider> sign_in_provider_for(std::string_view connector) {
  for (auto& p : sign_in_providers()) {
    for (const auto& s : p.services) {
      if (s == connector) return std::move(p);
    }
  }
  return std::nullopt;
}

std::string grant_vault_name(std::string_view provider, bool write) {
  return "signin." + std::string(provider) + (write ? ".write" : "");
}

std::string oauth_back_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/oauth/back";
}

BuildValues build_values() { return values().get(); }

void set_build_values(BuildValues v) { values().set(std::move(v)); }

OAuthClient::~OAuthClient() { seal::wipe(secret); }

std::optional<OAuthClient> read_google_client(const std::filesystem::path& data_root) {
  auto path = data_root / vault::kVaultFolder / "google-client.json";
  // Only an ordinary file, never waited on, and never more than a client
  // file holds.
  auto read = read_file_at_most(path, kMaxClientFile);
  if (!read.ok() || !*read) return std::nullopt;
  std::string text = std::move(**read);
  JsonReader reader(text);
  auto value = reader.read_value();
  bool whole = value && reader.finish().ok();
  seal::wipe(text);
  if (!whole || !value->is_object()) return std::nullopt;
  const Json* client = &*value;
  if (auto it = value->find("installed"); it != value->end()) {
    client = &*it;
  } else if (auto web = value->find("web"); web != value->end()) {
    client = &*web;
  }
  if (!client->is_object()) return std::nullopt;
  auto id = member_text(*client, "client_id");
  auto secret = member_text(*client, "client_secret");
  if (!id || !secret) return std::nullopt;
  return OAuthClient(std::move(*id), std::move(*secret));
}

std::optional<std::string> sign_in_unavailable_reason(const std::filesystem::path& data_root,
                                                      const SignInProvider& provider) {
  if (provider.name == "google" && provider.loopback_host) {
    if (read_google_client(data_root)) return std::nullopt;
    return "This build of Dunmir has no Google sign-in yet.";
  }
  return "This build of Dunmir has no " + provider.title + " sign-in yet.";
}

Json ProviderView::to_json() const {
  Json o = Json::object();
  o["name"] = name;
  o["title"] = title;
  o["services"] = services;
  o["opens"] = opens;
  o["writes"] = writes;
  o["ready"] = ready;
  o["why_not"] = why_not ? Json(*why_not) : Json(nullptr);
  o["signed_in"] = signed_in;
  o["write_signed_in"] = write_signed_in;
  return o;
}

std::vector<ProviderView> provider_views(const std::filesystem::path& data_root) {
  std::vector<ProviderView> out;
  for (const auto& p : sign_in_providers()) {
    ProviderView v;
    v.name = p.name;
    v.title = p.title;
    v.services = p.services;
    v.opens = p.opens;
    v.writes = !p.write_scopes.empty();
    v.why_not = sign_in_unavailable_reason(data_root, p);
    v.ready = !v.why_not;
    v.signed_in = vault::vault_has(data_root, grant_vault_name(p.name, false));
    v.write_signed_in = vault::vault_has(data_root, grant_vault_name(p.name, true));
    out.push_back(std::move(v));
  }
  return out;
}

void sign_out_provider(const std::filesystem::path& data_root, std::string_view provider) {
  for (bool write : {false, true}) {
    std::string name = grant_vault_name(provider, write);
    (void)vault::vault_remove(data_root, name);
    forget_cached_token(name);
  }
}

}  // namespace vorlen::oauth
