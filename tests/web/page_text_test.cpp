// Page text, the search service's result page, the listing an agent reads,
// and decoding bodies by their character set.
#include "core/web/page_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/web/charset.h"
#include "tests/fakes/web_fake.h"

namespace vorlen::web {
namespace {

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(VORLEN_WEB_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HtmlToTextTest, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"<SCRIPT>alert(1)</SCRIPT>Hello", "Hello"},
      {"<script\n type=x>gone</SCRIPT>still<script/>x</script>ok", "still ok"},
      {"<script>a</script >b</script>c", "c"},
      {"<header>Top</header>", "Top"},
      {"<scripts>kept</scripts>", "kept"},
      {"<p>One</p><p>Two</p>", "One\nTwo"},
      {"<script src=x>text after", "text after"},
      {"before<script src=x", "before"},
      {"<style>p{}</style><noscript>n</noscript><svg><text>s</text></svg>t", "t"},
      {"<head><title>T</title></head><body>B</body>", "B"},
      {"a &amp; b", "a & b"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&nbsp;&mdash;&rsquo;&#39;&quot;&gt;", "\u2014''\">"},
      {"Caf&eacute;", "Caf&eacute;"},
      {"a  \t b", "a b"},
      {"a\n\n\n   \nb", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a<br><br/><br />b", "a\nb"},
      {"<div><span></span></div>", ""},
      {"x<span>y</span>z", "xyz"},
      {"<h1>Title</h1><ul><li>a</li><li class=x>b</ul>", "Title\na\nb"},
      {"<h1>A</h1 ><h2>B</h2>C", "A\nB\nC"},
      {"<P>Up</P><TR>Row<DIV>", "Up\nRow"},
      {"text<a href", "text"},
      {"<!-- comment -->x", "x"},
      {"1 < 2", "1"},
      {"\xC2\xA0spaced\xE2\x80\x83out\xC2\xA0", "spaced out"},
      {"<script\xC2\xA0src=x>gone</script>kept", "kept"},
  };
  for (const auto& [html, text] : cases) {
    EXPECT_EQ(html_to_text(html), text) << "'" << html << "'";
  }
}

// A page of nothing but unclosed script tags once took time growing with
// the square of its length; it must come back promptly (the test binary's
// time limit catches a return of that fault).
TEST(HtmlToTextTest, ManyUnclosedElementsStayLinear) {
  std::string page;
  for (int i = 0; i < 200'000; ++i) page += "<script>w";
  for (int i = 0; i < 200'000; ++i) page += "<style x";
  page += ">end";
  EXPECT_EQ(html_to_text(page).substr(0, 5), "w w w");
  std::string tags;
  for (int i = 0; i < 200'000; ++i) tags += "<head ";
  EXPECT_EQ(html_to_text(tags + "x"), "");
}

TEST(SearchResultsTest, RecordedPage) {
  auto results = parse_search_results(read_data("search_page.html"), "search.example");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (SearchResult{"Harbour tide tables & times",
                                      "https://tides.example/harbour?day=1&unit=m",
                                      "Tide times for the harbour \u2014 high and low water, "
                                      "updated daily."}));
  EXPECT_EQ(results[1],
            (SearchResult{"Moon & tides: an almanac", "https://almanac.example/moon?x=1&y=2",
                          "Why the tides follow the moon's pull."}));
  EXPECT_EQ(results[2],
            (SearchResult{"Old tide charts", "http://old-charts.example/tides.html", ""}));
}

TEST(SearchResultsTest, LinkRules) {
  struct Case {
    std::string href;
    std::string url;  // "": left out
  };
  const Case cases[] = {
      {"//plain.example/a", "https://plain.example/a"},
      {"https://search.example/l/?uddg=https%3A%2F%2Fpage.example%2Fx%3Fa%3D1&amp;rut=z",
       "https://page.example/x?a=1"},
      {"//html.search.example/l/?kh=1&amp;uddg=http%3A%2F%2Fa.example%2F&amp;uddg=http%3A%2F%2Fb",
       "http://a.example/"},
      {"https://other.example/l/?uddg=https%3A%2F%2Fpage.example%2F",
       "https://other.example/l/?uddg=https%3A%2F%2Fpage.example%2F"},
      {"https://search.example/l/?q=1", "https://search.example/l/?q=1"},
      {"https://search.example/y.js?ad=1", ""},
      {"https://ads.example/?u=search.example/y.js", ""},
      {"/relative/page", ""},
      {"ftp://files.example/a", ""},
      {"javascript:alert(1)", ""},
  };
  for (const Case& c : cases) {
    auto results = parse_search_results(fakes::search_page({{c.href, "T", "S"}}), "search.example");
    if (c.url.empty()) {
      EXPECT_TRUE(results.empty()) << c.href;
    } else {
      ASSERT_EQ(results.size(), 1u) << c.href;
      EXPECT_EQ(results[0].url, c.url) << c.href;
    }
  }
}

TEST(SearchResultsTest, BlocksWithoutLinkOrSnippet) {
  std::string page =
      "junk <a class=\"result__a\">no link</a> <a class=\"result__a\" "
      "href=\"https://x.example/\"><b>X</b> &amp; Y</a>";
  auto results = parse_search_results(page, "search.example");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (SearchResult{"X & Y", "https://x.example/", ""}));
  EXPECT_TRUE(parse_search_results("<html>nothing here</html>", "search.example").empty());
}

TEST(SearchResultsTest, ServiceDomainOfTheEndpoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"html.search.example", "search.example"},
      {"search.example", "search.example"},
      {"a.b.search.example.", "search.example"},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "[::1]"},
      {"intranet", "intranet"},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(search_service_domain(host), domain) << host;
}

TEST(SearchListingTest, EntriesAndAnswer) {
  std::vector<SearchResult> hits;
  for (int i = 1; i <= 12; ++i) {
    hits.push_back({"T" + std::to_string(i), "https://e.example/" + std::to_string(i),
                    i == 2 ? "" : "S" + std::to_string(i)});
  }
  auto entries = format_search_results(hits, 8);
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0], "1. T1\n   https://e.example/1\n   S1");
  EXPECT_EQ(entries[1], "2. T2\n   https://e.example/2\n   ");
  EXPECT_EQ(entries[7].substr(0, 5), "8. T8");
  EXPECT_TRUE(format_search_results(hits, 0).empty());
  EXPECT_EQ(format_search_results({{"Two\nlines", "u", "s"}}, 8)[0], "1. Two\nlines\n   u\n   s");

  std::vector<SearchResult> three(hits.begin(), hits.begin() + 3);
  EXPECT_EQ(search_answer("tides", three),
            "Results for \"tides\":\n\n"
            "1. T1\n   https://e.example/1\n   S1\n\n"
            "2. T2\n   https://e.example/2\n   \n\n"
            "3. T3\n   https://e.example/3\n   S3");
  EXPECT_EQ(search_answer("tides", hits).find("9. "), std::string::npos);
  EXPECT_EQ(search_answer("tides", {}), "No results for \"tides\".");
}

TEST(CharsetTest, ParameterOfTheContentType) {
  const std::pair<const char*, const char*> cases[] = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset=\"utf-8\"", "utf-8"},
      {"text/html; foo=bar; CharSet = koi8-r ", "koi8-r"},
      {"text/html", ""},
      {"", ""},
  };
  for (const auto& [type, charset] : cases) EXPECT_EQ(charset_of(type), charset) << type;
}

TEST(CharsetTest, DecodesByTheNamedCharacterSet) {
  struct Case {
    std::string body;
    const char* content_type;
    std::string text;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "text/html", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"caf\xE9", "text/html; charset=iso-8859-1", "caf\xC3\xA9"},
      // Labelled Latin-1, read as windows-1252 as browsers do: curly quotes.
      {"\x93q\x94", "text/plain; charset=latin1", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"\xEF\xF0\xE8\xE2\xE5\xF2", "text/html; charset=windows-1251",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"\x82\xA0", "text/html; charset=Shift_JIS", "\xE3\x81\x82"},
      {"bad\xFF\xFEtail", "text/html; charset=utf-8", "bad\xEF\xBF\xBD\xEF\xBF\xBDtail"},
      {"bad\xC3", "", "bad\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "text/html; charset=no-such-set", "caf\xC3\xA9"},
      {"\xEF\xBB\xBF<p>x", "text/html; charset=iso-8859-1", "<p>x"},
      {std::string("\xFF\xFE<\0p\0", 6), "text/html", "<p"},
      {std::string("\xFE\xFF\0<\0p", 6), "", "<p"},
      {std::string("<\0p\0", 4), "text/html; charset=utf-16", "<p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body(c.body, c.content_type), c.text) << c.content_type;
  }
}

}  // namespace
}  // namespace vorlen::web
