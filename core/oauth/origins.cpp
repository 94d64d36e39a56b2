// The table of outside origins; see origins.h.
#include "core/oauth/origins.h"

#include <cassert>
#include <mutex>
#include <vector>

#include "core/web/url.h"

namespace vorlen::oauth {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

struct Origins {
  std::mutex m;
  Table table = default_origins();
};

Origins& origins() {
  static Origins o;
  return o;
}

bool plain_origin(std::string_view text) {
  auto url = web::parse_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) return false;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return false;
  // "https://host" and "https://host/" both parse to one empty segment.
  if (url->path.size() > 1 || (url->path.size() == 1 && !url->path[0].empty())) return false;
  return text.back() != '/';
}

}  // namespace

const Table& default_origins() {
  static const Table table = {
      // Connector APIs.
      {"github-api", "https://api.github.com"},
      {"gitlab", "https://gitlab.com"},
      {"notion-api", "https://api.notion.com"},
      {"linear-api", "https://api.linear.app"},
      {"slack", "https://slack.com"},
      {"google-api", "https://www.googleapis.com"},
      {"gmail-api", "https://gmail.googleapis.com"},
      {"docs-api", "https://docs.googleapis.com"},
      {"sheets-api", "https://sheets.googleapis.com"},
      {"tasks-api", "https://tasks.googleapis.com"},
      {"graph", "https://graph.microsoft.com"},
      {"jira", "https://your-site.atlassian.net"},
      {"todoist-api", "https://api.todoist.com"},
      {"airtable-api", "https://api.airtable.com"},
      {"sentry", "https://sentry.io"},
      {"vercel-api", "https://api.vercel.com"},
      // Sign-in providers' authorize and token addresses.
      {"google-accounts", "https://accounts.google.com"},
      {"google-oauth", "https://oauth2.googleapis.com"},
      {"microsoft-login", "https://login.microsoftonline.com"},
      {"linear", "https://linear.app"},
      {"todoist", "https://todoist.com"},
  };
  return table;
}

std::string service_origin(std::string_view key) {
  std::lock_guard lock(origins().m);
  auto it = origins().table.find(key);
  assert(it != origins().table.end() && "an outside origin without a key in the table");
  return it == origins().table.end() ? std::string() : it->second;
}

Status repoint_service(std::string_view key, std::string_view origin) {
  return repoint_services(std::string(key) + "=" + std::string(origin));
}

Status repoint_services(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view pair = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return Error("not key=origin: " + std::string(pair));
    std::string_view key = pair.substr(0, eq);
    std::string_view origin = pair.substr(eq + 1);
    if (!default_origins().contains(key))
      return Error("no outside service called " + std::string(key));
    if (!plain_origin(origin)) return Error("not an origin: " + std::string(origin));
    pairs.emplace_back(key, origin);
  }
  std::lock_guard lock(origins().m);
  for (auto& [k, v] : pairs) origins().table[k] = v;
  return ok_status();
}

void reset_service_origins() {
  std::lock_guard lock(origins().m);
  origins().table = default_origins();
}

}  // namespace vorlen::oauth
