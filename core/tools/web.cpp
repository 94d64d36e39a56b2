// The web tools' bodies; see web.h.
#include "core/tools/web.h"

#include <variant>

#include "core/base/unicode.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/tools/tools_internal.h"
#include "core/web/charset.h"
#include "core/web/client.h"
#include "core/web/page_text.h"
#include "core/web/url.h"

namespace vorlen::tools {

namespace {

constexpr std::string_view kPublicOnly =
    "web tools only reach the public internet, not this computer or your network";

bool success(long status) { return status >= 200 && status <= 299; }

// The search request: the endpoint with `q` added to its query.
std::optional<web::Url> search_request(std::string_view endpoint, std::string_view query) {
  auto url = web::parse_url(endpoint);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  std::string q = "q=" + web::form_encode(query);
  url->query = url->query && !url->query->empty() ? *url->query + "&" + q : q;
  url->fragment.reset();
  return url;
}

}  // namespace

Result<ToolOutput> search_web(CoreState& core, std::string_view raw_query,
                              const CancelToken& cancel) {
  std::string query(trim(raw_query));
  if (query.empty()) return tool_error("say what to search for");

  std::string endpoint = current_settings(core).web.search_url;
  auto url = search_request(endpoint, query);
  if (!url) {
    return Error("the search address \"" + endpoint + "\" in the settings is not an http(s) URL");
  }
  auto client = web::web_client();
  web::Deadline deadline = client->deadline_from_now();
  auto to = client->destination(*url, deadline, cancel);
  if (!to) return Error::wrap("the search service did not answer", to.error());
  auto response = client->get(*url, *to, deadline, cancel);
  if (!response) return Error::wrap("the search service did not answer", response.error());
  if (!success(response->status)) {
    return tool_error("the search service answered " + std::to_string(response->status) +
                      "; try again in a minute");
  }
  std::string page = web::decode_body(response->body, response->content_type);
  auto results = web::parse_search_results(page, web::search_service_domain(url->host));
  return tool_text(web::search_answer(query, results));
}

Result<ToolOutput> fetch_web_page(std::string_view raw_url, const CancelToken& cancel) {
  auto url = web::parse_url(raw_url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return tool_error("give a full http(s) URL");
  }
  if (url->host.empty()) return tool_error("that URL has no host");

  auto client = web::web_client();
  web::Deadline deadline = client->deadline_from_now();
  auto checked = client->checked_destination(*url, deadline, cancel);
  if (const auto* refusal = std::get_if<web::Refusal>(&checked)) {
    if (refusal->kind == web::Refusal::Kind::unresolved) {
      return tool_error("couldn't find " + url->host + ": " + refusal->reason);
    }
    return tool_error(std::string(kPublicOnly));
  }
  auto response = client->get(*url, std::get<web::Destination>(checked), deadline, cancel);
  if (!response) return Error::wrap("couldn't fetch " + url->href(), response.error());

  const std::string& type = response->content_type;
  std::string body = web::decode_body(response->body, type);
  std::string text = type.find("html") != std::string::npos || trim_start(body).starts_with("<")
                         ? web::html_to_text(body)
                         : std::move(body);
  std::string answer = std::to_string(response->status) + " " + url->href() + "\n\n" +
                       detail::clip_chars(text, kFetchedTextChars);
  return success(response->status) ? tool_text(std::move(answer)) : tool_error(std::move(answer));
}

Result<ToolOutput> web_search(const ToolContext& ctx, std::string_view query) {
  return search_web(*ctx.core, query, ctx.cancel);
}

Result<ToolOutput> web_fetch(const ToolContext& ctx, std::string_view url) {
  return fetch_web_page(url, ctx.cancel);
}

std::string held_web_call(const std::shared_ptr<CoreState>& core, std::optional<db::Agent>,
                          std::string_view tool, std::string_view value) {
  CancelToken never;
  auto out = tool == "web_search" ? search_web(*core, value, never) : fetch_web_page(value, never);
  if (!out) return "failed: " + out.error().render();
  return out->content;
}

}  // namespace vorlen::tools
