// A seeded random driver for the readers of fetched pages: pages made of the
// markup they look for (dropped elements, line-breaking tags, entities, the
// search service's result markers), cut short, mixed with stray bytes and
// broken UTF-8, and bodies in whatever character set a server names. Every
// reader ends with its text or its hits; the text never grows past the page,
// and what comes back keeps the shapes the agent's listing relies on. Seeds
// are fixed, so a failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/base/unicode.h"
#include "core/web/charset.h"
#include "core/web/page_text.h"

namespace vorlen::web {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

const std::vector<std::string> kPieces = {
    "<script>",       "</script>",  "<SCRIPT ",   "<style>",        "</style",
    "<noscript>",     "<svg>",      "</svg>",     "<head>",         "</head>",
    "<p>",            "</p>",       "<br/>",      "<br >",          "<li>",
    "</h1>",          "<div>",      "</div>",     "<tr>",           "<",
    ">",              "<a href=\"", "\">",        "</a>",           "</td>",
    "&amp;",          "&lt;",       "&gt;",       "&nbsp;",         "&mdash;",
    "&#39;",          "&quot;",     "&rsquo;",    "&amp;lt;",       "&",
    " ",              "\n",         "\r\n",       "\t",             "\xC2\xA0",
    "word",           "Caf\xC3\xA9", "\xE2\x80\x83", "\xFF",        "\xC3",
    "\xE2\x82",       "\"",         "=",          "<!-- ",          " -->",
    "class=\"result__a\"",          "class=\"result__snippet\"",    "href=\"",
    "https://page.example/a",       "//search.example/l/?uddg=https%3A%2F%2Fx.example%2F",
    "https://search.example/y.js?a", "%",         "?uddg=",
};

std::string random_page(Rng& rng) {
  std::string page;
  for (std::size_t i = 0, n = pick(rng, 120); i < n; ++i) {
    if (pick(rng, 8) == 0) {
      page += static_cast<char>(pick(rng, 256));
    } else {
      page += kPieces[pick(rng, kPieces.size())];
    }
  }
  return page;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(PageFuzz, PageTextAndSearchHits) {
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    Rng rng(seed);
    const std::string page = random_page(rng);
    SCOPED_TRACE("seed " + std::to_string(seed));

    const std::string text = html_to_text(page);
    EXPECT_LE(text.size(), page.size());
    // Lines are tidied: none empty, none starting or ending in white space.
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    if (!text.empty()) {
      for (char c : {' ', '\n', '\t', '\r'}) {
        EXPECT_NE(text.front(), c);
        EXPECT_NE(text.back(), c);
      }
    }
    EXPECT_EQ(text.find(" \n"), std::string::npos);
    EXPECT_EQ(text.find("\n "), std::string::npos);
    if (is_valid_utf8(page)) {
      EXPECT_TRUE(is_valid_utf8(text));
    }

    const auto hits = parse_search_results(page, "search.example");
    EXPECT_LE(hits.size(), count_of(page, "class=\"result__a\""));
    for (const SearchResult& hit : hits) {
      EXPECT_TRUE(hit.url.starts_with("http")) << hit.url;
      EXPECT_EQ(hit.url.find("search.example/y.js"), std::string::npos) << hit.url;
    }
    (void)search_answer("q", hits);
  }
}

TEST(PageFuzz, BodiesInAnyCharacterSet) {
  const std::vector<std::string> types = {
      "",
      "text/html",
      "text/html; charset=utf-8",
      "text/html; charset=\"latin1\"",
      "text/html;charset=UTF-16",
      "text/html; charset=utf-7",
      "text/html; charset=iso-2022-jp",
      "text/html; charset=shift_jis",
      "text/html; charset=gb18030",
      "text/html; charset=scsu",
      "text/html; charset=bocu-1",
      "text/html; charset=x-no-such-set",
      "text/html; charset=",
      "text/html; charset=\"",
      ";;;charset=;charset=utf-16be",
  };
  const std::vector<std::string> heads = {"", "\xEF\xBB\xBF", "\xFE\xFF", "\xFF\xFE"};
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    Rng rng(seed);
    std::string body = heads[pick(rng, heads.size())];
    for (std::size_t i = 0, n = pick(rng, 200); i < n; ++i) {
      body += pick(rng, 3) ? kPieces[pick(rng, kPieces.size())]
                           : std::string(1, static_cast<char>(pick(rng, 256)));
    }
    const std::string& type = types[pick(rng, types.size())];
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + type);
    const std::string text = decode_body(body, type);
    EXPECT_TRUE(is_valid_utf8(text));
    // One byte becomes at most a few characters in any set a server names.
    EXPECT_LE(text.size(), 8 * body.size() + 8);
    EXPECT_LE(html_to_text(text).size(), text.size());
  }
}

}  // namespace
}  // namespace vorlen::web
