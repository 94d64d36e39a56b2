// The connector catalogue and its sign-in tests; see catalog.h.
#include "core/connectors/catalog.h"

#include "core/connectors/actions.h"
#include "core/oauth/origins.h"
#include "core/oauth/providers.h"
#include "core/oauth/token_cache.h"
#include "core/vault/vault.h"

namespace vorlen::connectors {

namespace {

using oauth::google_scope;
using oauth::service_origin;

constexpr std::string_view kGoogleHelp =
    "Sign in with Google once for Gmail, Calendar, Drive, Docs, Sheets and Tasks. Dunmir asks only "
    "to read";

Auth bearer() { return {Auth::Kind::bearer, ""}; }
Auth sign_in(std::string scope) { return {Auth::Kind::sign_in, std::move(scope)}; }

// The scope a read through the connector's provider must carry; none when
// no scope is required.
std::optional<std::string> read_scope(std::string_view connector) {
  auto t = find_connector_template(connector);
  if (!t || t->auth.kind != Auth::Kind::sign_in || t->auth.scope.empty()) return std::nullopt;
  return t->auth.scope;
}

std::optional<std::string> write_scope(std::string_view connector) {
  if (connector == "gmail") return google_scope("/auth/gmail.compose");
  if (connector == "google-calendar") return google_scope("/auth/calendar.events");
  return std::nullopt;
}

bool entry_carries(const std::filesystem::path& data_root, const std::string& entry,
                   const std::optional<std::string>& scope) {
  if (!vault::vault_has(data_root, entry)) return false;
  if (!scope) return true;
  auto scopes = oauth::granted_scopes(data_root, entry);
  if (!scopes) return false;
  for (const auto& s : *scopes) {
    if (s == *scope) return true;
  }
  return false;
}

}  // namespace

Json Auth::to_json() const {
  switch (kind) {
    case Kind::bearer: return {{"kind", "bearer"}};
    case Kind::raw: return {{"kind", "raw"}};
    case Kind::basic: return {{"kind", "basic"}};
    case Kind::sign_in: return {{"kind", "sign_in"}, {"scope", scope}};
  }
  return nullptr;
}

Json ConnectorTemplate::to_json() const {
  return {{"name", name},
          {"title", title},
          {"base_url", base_url},
          {"auth", auth.to_json()},
          {"token_help", token_help},
          {"example", example},
          {"own_address", own_address}};
}

std::vector<ConnectorTemplate> connector_templates() {
  const std::string google(kGoogleHelp);
  return {
      {"github",
       "GitHub",
       service_origin("github-api"),
       bearer(),
       {{"accept", "application/vnd.github+json"}, {"x-github-api-version", "2022-11-28"}},
       "github.com → Settings → Developer settings → Fine-grained tokens. Give it read-only access "
       "to the repositories you choose.",
       "/user/repos?sort=updated",
       false},
      {"gitlab",
       "GitLab",
       service_origin("gitlab") + "/api/v4",
       bearer(),
       {},
       "gitlab.com → Preferences → Access tokens. Tick only read_api.",
       "/projects?membership=true&order_by=last_activity_at",
       false},
      {"notion",
       "Notion",
       service_origin("notion-api"),
       bearer(),
       {{"notion-version", "2022-06-28"}},
       "notion.so/profile/integrations → New integration, with only Read content. Then share the "
       "pages it may read with it.",
       "POST /v1/search with body {\"query\": \"roadmap\"}",
       false},
      {"linear",
       "Linear",
       service_origin("linear-api"),
       {Auth::Kind::raw, ""},
       {},
       "linear.app → Settings → Security & access → Personal API keys. Give it Read access only.",
       "POST /graphql with body {\"query\": \"{ issues(first: 10) { nodes { identifier title state "
       "{ name } } } }\"}",
       false},
      {"slack",
       "Slack",
       service_origin("slack") + "/api",
       bearer(),
       {},
       "api.slack.com/apps → Create an app → OAuth & Permissions. Add only read scopes "
       "(channels:read, channels:history, users:read), install it, and copy the User OAuth Token.",
       "/conversations.list?limit=50",
       false},
      {"google-calendar",
       "Google Calendar",
       service_origin("google-api") + "/calendar/v3",
       sign_in(google_scope("/auth/calendar.readonly")),
       {},
       google + ".",
       "/calendars/primary/events?singleEvents=true&orderBy=startTime&timeMin=2026-01-01T00:00:00Z",
       false},
      {"gmail",
       "Gmail",
       service_origin("gmail-api") + "/gmail/v1",
       sign_in(google_scope("/auth/gmail.readonly")),
       {},
       google + " your mail; it can't send or delete.",
       "/users/me/messages?q=is:unread&maxResults=10",
       false},
      {"google-drive",
       "Google Drive",
       service_origin("google-api") + "/drive/v3",
       sign_in(google_scope("/auth/drive.readonly")),
       {},
       google + " your files.",
       "/files?q=name contains 'plan'&fields=files(id,name,mimeType,modifiedTime)",
       false},
      {"google-docs",
       "Google Docs",
       service_origin("docs-api") + "/v1",
       sign_in(google_scope("/auth/documents.readonly")),
       {},
       google + " your documents.",
       "/documents/<document id from the doc's address>",
       false},
      {"google-sheets",
       "Google Sheets",
       service_origin("sheets-api") + "/v4",
       sign_in(google_scope("/auth/spreadsheets.readonly")),
       {},
       google + " your spreadsheets.",
       "/spreadsheets/<spreadsheet id>/values/A1:F50",
       false},
      {"google-tasks",
       "Google Tasks",
       service_origin("tasks-api") + "/tasks/v1",
       sign_in(google_scope("/auth/tasks.readonly")),
       {},
       google + " your tasks.",
       "/users/@me/lists",
       false},
      {"microsoft-365",
       "Microsoft 365",
       service_origin("graph") + "/v1.0",
       sign_in(""),
       {},
       "Sign in with Microsoft once for Outlook mail, calendar and OneDrive. Dunmir asks only to "
       "read.",
       "/me/messages?$top=10&$select=subject,from,receivedDateTime",
       false},
      {"jira",
       "Jira",
       service_origin("jira") + "/rest/api/3",
       {Auth::Kind::basic, ""},
       {},
       "id.atlassian.com → Security → API tokens. Save it as your-email:the-token, and use your "
       "own "
       "site's address.",
       "/search/jql?jql=assignee=currentUser() AND statusCategory!=Done",
       true},
      {"todoist",
       "Todoist",
       service_origin("todoist-api") + "/rest/v2",
       bearer(),
       {},
       "todoist.com → Settings → Integrations → Developer. Copy the API token.",
       "/tasks?filter=today",
       false},
      {"airtable",
       "Airtable",
       service_origin("airtable-api") + "/v0",
       bearer(),
       {},
       "airtable.com/create/tokens → a personal access token with only data.records:read and "
       "schema.bases:read.",
       "/meta/bases",
       false},
      {"sentry",
       "Sentry",
       service_origin("sentry") + "/api/0",
       bearer(),
       {},
       "sentry.io → Settings → Auth Tokens → a personal token with only read scopes.",
       "/organizations/",
       false},
      {"vercel",
       "Vercel",
       service_origin("vercel-api"),
       bearer(),
       {},
       "vercel.com/account/tokens → a token scoped to your team.",
       "/v6/deployments?limit=10",
       false},
  };
}

std::optional<ConnectorTemplate> find_connector_template(std::string_view name) {
  for (auto& t : connector_templates()) {
    if (t.name == name) return std::move(t);
  }
  return std::nullopt;
}

std::string write_token_name(std::string_view connector) {
  return std::string(connector) + ".write";
}

bool connector_signed_in(const std::filesystem::path& data_root, std::string_view connector,
                         bool write) {
  auto provider = oauth::sign_in_provider_for(connector);
  if (!provider) return false;
  if (write) {
    if (connector_actions(connector).empty()) return false;
    return entry_carries(data_root, oauth::grant_vault_name(provider->name, true),
                         write_scope(connector));
  }
  return entry_carries(data_root, oauth::grant_vault_name(provider->name, false),
                       read_scope(connector));
}

bool write_grant_covers_read(const std::filesystem::path& data_root, std::string_view connector) {
  auto provider = oauth::sign_in_provider_for(connector);
  if (!provider) return false;
  return entry_carries(data_root, oauth::grant_vault_name(provider->name, true),
                       read_scope(connector));
}

bool connector_can_write(const std::filesystem::path& data_root, std::string_view connector) {
  if (vault::vault_has(data_root, write_token_name(connector))) return true;
  return connector_signed_in(data_root, connector, true);
}

std::map<std::string, std::string> connector_write_hints() {
  static const std::map<std::string, std::string> hints = {
      {"github",
       "A second fine-grained token with Issues: Read and write, for only the repositories agents "
       "may comment on."},
      {"notion",
       "A second integration with Insert content, shared with only the pages agents may add to."},
      {"linear",
       "Allow writing with Linear (issues and comments only), or paste a second personal API key "
       "with Write access."},
      {"slack",
       "Allow writing with Slack (chat:write only), or paste a second token with chat:write."},
      {"google-calendar",
       "Allow writing with Google: Dunmir asks to add events and to compose drafts (never to "
       "send)."},
      {"gmail",
       "Allow writing with Google: Dunmir asks to compose drafts (never to send) and to add "
       "calendar "
       "events."},
  };
  std::map<std::string, std::string> out;
  for (const auto& t : connector_templates()) {
    if (auto it = hints.find(t.name); it != hints.end()) out.insert(*it);
  }
  return out;
}

rpc::ConnectorEntry connector_entry(const std::filesystem::path& data_root, std::string_view name,
                                    std::string_view base_url) {
  rpc::ConnectorEntry e;
  e.name = std::string(name);
  e.base_url = std::string(base_url);
  if (vault::vault_has(data_root, name)) {
    e.token = true;
    e.via_sign_in = false;
  } else {
    bool signed_in = connector_signed_in(data_root, name, false);
    e.token = signed_in;
    e.via_sign_in = signed_in;
  }
  if (auto t = find_connector_template(name)) e.title = t->title;
  if (auto p = oauth::sign_in_provider_for(name)) e.sign_in = p->name;
  e.write = connector_can_write(data_root, name);
  return e;
}

}  // namespace vorlen::connectors
