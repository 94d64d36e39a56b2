// Page text on large pages: a news-like page of articles with scripts,
// styles and entities, a page of nothing but unclosed script tags (the kind
// that once took time growing with the square of its length), and reading
// a long search result page. Sizes in bytes; throughput is reported.
#include <benchmark/benchmark.h>

#include <string>

#include "core/web/page_text.h"

namespace vorlen::web {
namespace {

// About `bytes` of ordinary markup: paragraphs, lists, tables, inline
// scripts and styles, an svg icon, entities and non-ASCII text.
std::string article_page(std::size_t bytes) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Harbour news</title>"
      "<style>body{font:14px serif}.x{color:red}</style>"
      "<script>window.dataLayer=[];function t(){return 1<2&&3>2}</script></head><body>";
  for (int i = 0; page.size() < bytes; ++i) {
    page += "<div class=\"article\" id=\"a" + std::to_string(i) +
            "\"><h2>Tide tables &amp; times, part " + std::to_string(i) +
            "</h2><p>High water at the harbour was &mdash; as the almanac&rsquo;s tables said "
            "&mdash; a little after noon. <b>Boats</b> waited; <a href=\"/x\">caf\xC3\xA9</a> "
            "stayed open.</p><ul><li>one</li><li class=\"k\">two</li><li>three</li></ul>"
            "<table><tr><td>06:12</td><td>1.2 m</td></tr><tr><td>18:40</td><td>4.9 m</td>"
            "</tr></table><svg viewBox=\"0 0 8 8\"><path d=\"M0 0L8 8\"/></svg>"
            "<script>track(" +
            std::to_string(i) +
            ");</script><noscript>no js</noscript>"
            "<br/>&nbsp;&quot;quoted&quot; &lt;tag&gt;</div>\n";
  }
  page += "</body></html>";
  return page;
}

std::string unclosed_scripts(std::size_t bytes) {
  std::string page;
  while (page.size() < bytes) page += "<script>w ";
  return page;
}

std::string result_page(int hits) {
  std::string page = "<html><body><div id=\"links\">";
  for (int i = 0; i < hits; ++i) {
    std::string k = std::to_string(i);
    page +=
        "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" "
        "href=\"//search.example/l/?uddg=https%3A%2F%2Fr" +
        k + ".example%2Fpage&amp;rut=abc\">Result <b>" + k +
        "</b></a></h2><a class=\"result__snippet\" href=\"#\">About " + k +
        " &amp; more, with a longer snippet of text.</a></div>";
  }
  return page + "</div></body></html>";
}

void BM_HtmlToTextArticles(benchmark::State& state) {
  const std::string page = article_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(html_to_text(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HtmlToTextArticles)
    ->Arg(100 << 10)
    ->Arg(2 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_HtmlToTextUnclosedScripts(benchmark::State& state) {
  const std::string page = unclosed_scripts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(html_to_text(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HtmlToTextUnclosedScripts)
    ->Arg(100 << 10)
    ->Arg(2 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_ParseSearchResults(benchmark::State& state) {
  const std::string page = result_page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_search_results(page, "search.example"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ParseSearchResults)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlen::web
