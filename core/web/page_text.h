// Web pages as plain text for the models, and the search service's result
// page as result records. Pure functions: no I/O, no state, no failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::web {

// A page's text: the script, style, noscript, svg and head elements dropped
// whole, tags removed (paragraphs, line breaks, list items, the ends of
// headings, divisions and table rows break the line), a few common entities
// decoded, white space collapsed and blank lines dropped. Runs in time
// linear in the page's length, whatever markup it holds.
std::string html_to_text(std::string_view html);

// One search hit: title and snippet as plain text, url an absolute address.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const SearchResult&) const = default;
};

// The hits of the search service's HTML result page, in page order; empty
// when none is usable. `service_domain` is the search service's domain
// (see `search_service_domain`): its redirect links are unwrapped to the
// address they carry, and its advertisement links are left out.
std::vector<SearchResult> parse_search_results(std::string_view page,
                                               std::string_view service_domain);

// The registrable domain of the search endpoint's host, taken as its last
// two labels ("html.search.example" -> "search.example"); an IP literal or
// a one-label name is itself.
std::string search_service_domain(std::string_view endpoint_host);

// The listing of the first `limit` hits: entry k (from 1) is k + ". " +
// title + "\n   " + url + "\n   " + snippet, values inserted as they are.
std::vector<std::string> format_search_results(const std::vector<SearchResult>& results,
                                               std::size_t limit);

// What an agent reads of one search: "Results for \"<query>\":" and an
// empty line above the entries of the first 8 hits, an empty line between
// two entries; or "No results for \"<query>\"." when there is none.
std::string search_answer(std::string_view query, const std::vector<SearchResult>& results);

// The most hits an agent is shown of one search.
inline constexpr std::size_t kSearchResultsShown = 8;

}  // namespace vorlen::web
