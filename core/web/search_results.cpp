// The search service's result page read as plain text (no HTML parser),
// and the listing an agent reads; see page_text.h.
#include <optional>

#include "core/web/page_text.h"
#include "core/web/url.h"

namespace vorlen::web {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kResultLink = "class=\"result__a\"";
constexpr std::string_view kResultSnippet = "class=\"result__snippet\"";
constexpr std::string_view kHref = "href=\"";

// The part after the first `marker`, up to the next `marker` if any; none
// without a first one.
std::optional<std::string_view> after_first(std::string_view block, std::string_view marker) {
  std::size_t at = block.find(marker);
  if (at == npos) return std::nullopt;
  std::string_view rest = block.substr(at + marker.size());
  return rest.substr(0, rest.find(marker));
}

std::string_view cut_at(std::string_view text, std::string_view end) {
  return text.substr(0, text.find(end));
}

std::optional<SearchResult> read_block(std::string_view block, std::string_view domain) {
  auto link = after_first(block, kHref);
  if (!link) return std::nullopt;
  std::string url = html_to_text(cut_at(*link, "\""));

  std::string_view title;
  if (std::size_t gt = block.find('>'); gt != npos) {
    title = cut_at(block.substr(gt + 1), "</a>");
  }
  std::string_view snippet;
  if (auto part = after_first(block, kResultSnippet)) {
    if (std::size_t gt = part->find('>'); gt != npos) {
      snippet = cut_at(cut_at(part->substr(gt + 1), "</a>"), "</td>");
    }
  }

  if (url.size() >= 2 && url.starts_with("//")) url = "https:" + url;
  if (auto parsed = parse_url(url); parsed && parsed->host.ends_with(domain) && parsed->query) {
    for (auto& [name, value] : form_pairs(*parsed->query)) {
      if (name == "uddg") {
        url = std::move(value);
        break;
      }
    }
  }
  if (!url.starts_with("http") || url.find(std::string(domain) + "/y.js") != npos) {
    return std::nullopt;
  }
  return SearchResult{html_to_text(title), std::move(url), html_to_text(snippet)};
}

}  // namespace

std::vector<SearchResult> parse_search_results(std::string_view page,
                                               std::string_view service_domain) {
  std::vector<SearchResult> out;
  std::size_t at = page.find(kResultLink);
  while (at != npos) {
    std::size_t start = at + kResultLink.size();
    std::size_t next = page.find(kResultLink, start);
    std::string_view block = page.substr(start, next == npos ? npos : next - start);
    if (auto result = read_block(block, service_domain)) out.push_back(std::move(*result));
    at = next;
  }
  return out;
}

std::string search_service_domain(std::string_view host) {
  if (host.empty() || host.front() == '[') return std::string(host);
  if (auto url = parse_url("http://" + std::string(host) + "/");
      url && url->host_kind == Url::HostKind::ipv4) {
    return url->host;
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t last = host.rfind('.');
  if (last == npos || last == 0) return std::string(host);
  std::size_t before = host.rfind('.', last - 1);
  return std::string(before == npos ? host : host.substr(before + 1));
}

std::vector<std::string> format_search_results(const std::vector<SearchResult>& results,
                                               std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < results.size() && k < limit; ++k) {
    const SearchResult& r = results[k];
    out.push_back(std::to_string(k + 1) + ". " + r.title + "\n   " + r.url + "\n   " + r.snippet);
  }
  return out;
}

std::string search_answer(std::string_view query, const std::vector<SearchResult>& results) {
  if (results.empty()) return "No results for \"" + std::string(query) + "\".";
  std::string out = "Results for \"" + std::string(query) + "\":\n\n";
  bool first = true;
  for (const std::string& entry : format_search_results(results, kSearchResultsShown)) {
    if (!first) out += "\n\n";
    out += entry;
    first = false;
  }
  return out;
}

}  // namespace vorlen::web
