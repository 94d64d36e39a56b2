// The web_search and web_fetch tools against loopback fakes standing in for
// the search service and public sites, whose names resolve from a table.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "core/state/state.h"
#include "core/tools/web.h"
#include "core/web/client.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/web_fake.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::ScopedWebClient;

constexpr std::string_view kPublicOnly =
    "web tools only reach the public internet, not this computer or your network";

FakeResponse page(std::string body, std::string type = "text/html; charset=utf-8",
                  int status = 200) {
  FakeResponse r;
  r.status = status;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

FakeResponse redirect(const std::string& location, int status = 302) {
  FakeResponse r = page("moved", "text/plain", status);
  r.headers = {{"Location", location}};
  return r;
}

class WebToolsTest : public testing_support::ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    agent_ = agent(mayor_of(found("Vale")));
  }

  std::string port() const { return std::to_string(site_.port()); }
  // An address on the stand-in site, reached through a public-looking name.
  std::string on_site(const std::string& path) const {
    return "http://pages.example:" + port() + path;
  }
  // Names: the site and the search service at the loopback fakes, others
  // at public or private addresses.
  fakes::ScopedWebClient scoped_client(bool loopback_names = true) {
    return fakes::ScopedWebClient(
        fakes::test_web_options({{"pages.example", {"127.0.0.1"}},
                                 {"html.search.example", {"127.0.0.1"}},
                                 {"internal.example", {"192.168.1.10"}},
                                 {"mixed.example", {"93.184.216.34", "10.0.0.7"}}},
                                loopback_names));
  }
  void use_search_endpoint(const std::string& url) {
    auto s = std::make_shared<Settings>(*core().settings);
    s->web.search_url = url;
    std::unique_lock hold(core().settings_lock);
    core().settings = std::move(s);
  }
  std::string search_endpoint() const {
    return "http://html.search.example:" + std::to_string(search_.port()) + "/html/";
  }

  Result<ToolOutput> search(std::string_view query) {
    ToolContext ctx{state(), agent_, chain_, CancelToken()};
    return web_search(ctx, query);
  }
  Result<ToolOutput> fetch(std::string_view url) {
    ToolContext ctx{state(), agent_, chain_, CancelToken()};
    return web_fetch(ctx, url);
  }

  FakeServer site_, search_;
  db::Agent agent_;
  std::vector<std::int64_t> chain_;
};

std::vector<fakes::SearchHit> hits(int n) {
  std::vector<fakes::SearchHit> out;
  for (int i = 1; i <= n; ++i) {
    std::string k = std::to_string(i);
    out.push_back({"//search.example/l/?uddg=https%3A%2F%2Fr" + k + ".example%2F&amp;rut=x",
                   "Result <b>" + k + "</b>", "About " + k + " &amp; more"});
  }
  return out;
}

TEST_F(WebToolsTest, SearchSendsTheTrimmedQueryAndListsTheFirstEight) {
  search_.route("GET", "/html/",
                [](const FakeRequest&) { return page(fakes::search_page(hits(9))); });
  use_search_endpoint(search_endpoint());
  auto client = scoped_client();

  auto out = search("  tide tables & times\t");
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_FALSE(out->is_error);
  EXPECT_EQ(out->content.substr(0, 40), "Results for \"tide tables & times\":\n\n1. R");
  EXPECT_NE(out->content.find("1. Result 1\n   https://r1.example/\n   About 1 & more\n\n2. "),
            std::string::npos)
      << out->content;
  EXPECT_NE(out->content.find("8. Result 8"), std::string::npos);
  EXPECT_EQ(out->content.find("9. "), std::string::npos);
  EXPECT_FALSE(out->extra);

  ASSERT_EQ(search_.request_count(), 1u);
  FakeRequest sent = search_.requests()[0];
  EXPECT_EQ(sent.query, "q=tide+tables+%26+times");
  EXPECT_EQ(sent.header("user-agent"), std::string(web::kUserAgent));
}

TEST_F(WebToolsTest, SearchAnswers) {
  struct Case {
    const char* query;
    FakeResponse reply;
    ToolOutput expected;
    std::size_t requests;
  };
  const Case cases[] = {
      {" \t ", page(""), tool_error("say what to search for"), 0},
      {"zebra", page(fakes::search_page({})), tool_text("No results for \"zebra\"."), 1},
      {"zebra", page("slow down", "text/plain", 429),
       tool_error("the search service answered 429; try again in a minute"), 1},
      {"zebra", page("", "text/html", 503),
       tool_error("the search service answered 503; try again in a minute"), 1},
  };
  use_search_endpoint(search_endpoint());
  auto client = scoped_client();
  for (const Case& c : cases) {
    FakeServer fresh;
    fresh.route("GET", "/html/", [&](const FakeRequest&) { return c.reply; });
    use_search_endpoint("http://html.search.example:" + std::to_string(fresh.port()) + "/html/");
    auto out = search(c.query);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(*out, c.expected) << c.query;
    EXPECT_EQ(fresh.request_count(), c.requests) << c.query;
  }
}

TEST_F(WebToolsTest, SearchServiceOutOfReachIsAFailure) {
  auto client = scoped_client();
  use_search_endpoint(fakes::unreachable_url() + "/html/");
  auto out = search("zebra");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the search service did not answer");
  use_search_endpoint("not an address");
  EXPECT_FALSE(search("zebra"));
}

TEST_F(WebToolsTest, FetchRefusesBeforeAnythingIsSent) {
  site_.fallback([](const FakeRequest&) { return page("<p>private</p>"); });
  auto client = scoped_client(/*loopback_names=*/false);
  const std::pair<std::string, std::string> cases[] = {
      {"pages.example/x", "give a full http(s) URL"},
      {"ftp://pages.example/x", "give a full http(s) URL"},
      {"file:///etc/passwd", "give a full http(s) URL"},
      {"http://exa mple.com/", "give a full http(s) URL"},
      {"http://LOCALHOST:" + port() + "/", std::string(kPublicOnly)},
      {"http://printer.local/", std::string(kPublicOnly)},
      {"http://metadata.internal/", std::string(kPublicOnly)},
      {"http://app.localhost:" + port() + "/", std::string(kPublicOnly)},
      {"http://10.1.2.3/", std::string(kPublicOnly)},
      {"http://169.254.169.254/latest/meta-data", std::string(kPublicOnly)},
      {"http://2130706433:" + port() + "/", std::string(kPublicOnly)},
      {"http://127.0.0.1:" + port() + "/", std::string(kPublicOnly)},
      {"http://[::1]:" + port() + "/", std::string(kPublicOnly)},
      {"http://[::ffff:127.0.0.1]:" + port() + "/", std::string(kPublicOnly)},
      {"http://[::127.0.0.1]:" + port() + "/", std::string(kPublicOnly)},
      {"http://internal.example/", std::string(kPublicOnly)},
      {"http://mixed.example/", std::string(kPublicOnly)},
      // A public-looking name that resolves to this computer.
      {on_site("/"), std::string(kPublicOnly)},
      {"http://nowhere.example/", "couldn't find nowhere.example: Name or service not known"},
  };
  for (const auto& [url, answer] : cases) {
    auto out = fetch(url);
    ASSERT_TRUE(out) << url << ": " << out.error().render();
    EXPECT_EQ(*out, tool_error(answer)) << url;
  }
  EXPECT_EQ(site_.request_count(), 0u);
}

TEST_F(WebToolsTest, FetchAnswersWithStatusAddressAndText) {
  site_.route("GET", "/long", [](const FakeRequest&) {
    return page(std::string(6990, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(7, 'b'),
                "text/plain");
  });
  site_.route("GET", "/article", [](const FakeRequest&) {
    return page(
        "<html><head><title>t</title></head><body><h1>Tides</h1><p>High &amp; low"
        "<script>track()</script></p></body></html>");
  });
  site_.route("GET", "/sniffed",
              [](const FakeRequest&) { return page("  \n<p>one</p><p>two</p>", "text/plain"); });
  site_.route("GET", "/plain",
              [](const FakeRequest&) { return page("a <b>literal</b>", "text/plain"); });
  site_.route("GET", "/latin", [](const FakeRequest&) {
    return page("<p>caf\xE9 \x93quoted\x94</p>", "text/html; charset=ISO-8859-1");
  });
  site_.route("GET", "/missing",
              [](const FakeRequest&) { return page("<p>Not here</p>", "text/html", 404); });
  auto client = scoped_client();

  auto long_text = fetch(on_site("/long"));
  ASSERT_TRUE(long_text) << long_text.error().render();
  EXPECT_FALSE(long_text->is_error);
  EXPECT_EQ(long_text->content,
            "200 " + on_site("/long") + "\n\n" + std::string(6000, 'a') + " \u2026");

  const std::pair<std::string, ToolOutput> cases[] = {
      {"/article", tool_text("200 " + on_site("/article") + "\n\nTides\nHigh & low")},
      {"/sniffed", tool_text("200 " + on_site("/sniffed") + "\n\none\ntwo")},
      {"/plain", tool_text("200 " + on_site("/plain") + "\n\na <b>literal</b>")},
      {"/latin", tool_text("200 " + on_site("/latin") + "\n\ncaf\xC3\xA9 \u201Cquoted\u201D")},
      {"/missing", tool_error("404 " + on_site("/missing") + "\n\nNot here")},
  };
  for (const auto& [path, expected] : cases) {
    auto out = fetch(on_site(path));
    ASSERT_TRUE(out) << path << ": " << out.error().render();
    EXPECT_EQ(*out, expected) << path;
  }
}

TEST_F(WebToolsTest, FetchFollowsRedirectsOnThePublicSide) {
  site_.route("GET", "/r1", [](const FakeRequest&) { return redirect("/r2", 301); });
  site_.route("GET", "/r2", [this](const FakeRequest&) {
    return redirect("//pages.example:" + port() + "/final", 307);
  });
  site_.route("GET", "/final", [](const FakeRequest&) { return page("<p>arrived</p>"); });
  auto client = scoped_client();
  auto out = fetch(on_site("/r1"));
  ASSERT_TRUE(out) << out.error().render();
  // The answer names the address asked for, not the one reached.
  EXPECT_EQ(*out, tool_text("200 " + on_site("/r1") + "\n\narrived"));
  EXPECT_EQ(site_.request_count(), 3u);
}

TEST_F(WebToolsTest, RedirectsIntoPrivateSpaceAreNotFollowed) {
  std::string p = port();
  const std::string targets[] = {
      "http://127.0.0.1:" + p + "/secret",
      "http://0x7f.0.0.1:" + p + "/secret",
      "http://[::1]:" + p + "/secret",
      "http://10.0.0.5/secret",
      "http://169.254.169.254/latest/meta-data",
      "http://internal.example:" + p + "/secret",
      "http://mixed.example:" + p + "/secret",
      "http://sneaky.localhost:" + p + "/secret",
      "http://nas.local:" + p + "/secret",
      "http://nowhere.example/secret",
      "ftp://pages.example/secret",
  };
  site_.route("GET", "/secret", [](const FakeRequest&) { return page("<p>secret</p>"); });
  auto client = scoped_client();
  for (const std::string& target : targets) {
    site_.route("GET", "/jump", [target](const FakeRequest&) { return redirect(target); });
    auto out = fetch(on_site("/jump"));
    ASSERT_TRUE(out) << target << ": " << out.error().render();
    EXPECT_EQ(*out, tool_error("302 " + on_site("/jump") + "\n\nmoved")) << target;
  }
  for (const FakeRequest& r : site_.requests()) EXPECT_NE(r.path, "/secret");
}

TEST_F(WebToolsTest, AChainOfSixRedirectsReturnsTheSixth) {
  for (int i = 1; i <= 7; ++i) {
    site_.route("GET", "/hop" + std::to_string(i),
                [i](const FakeRequest&) { return redirect("/hop" + std::to_string(i + 1)); });
  }
  auto client = scoped_client();
  auto out = fetch(on_site("/hop1"));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(*out, tool_error("302 " + on_site("/hop1") + "\n\nmoved"));
  ASSERT_EQ(site_.request_count(), 6u);
  EXPECT_EQ(site_.requests().back().path, "/hop6");
}

TEST_F(WebToolsTest, NoResponseIsAFailure) {
  auto client = scoped_client();
  site_.stop();
  auto out = fetch(on_site("/gone"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "couldn't fetch " + on_site("/gone"));
}

TEST_F(WebToolsTest, HeldCallOfAnApprovedPetition) {
  site_.route("GET", "/page", [](const FakeRequest&) { return page("<p>approved text</p>"); });
  search_.route("GET", "/html/",
                [](const FakeRequest&) { return page(fakes::search_page(hits(2))); });
  use_search_endpoint(search_endpoint());
  auto client = scoped_client();
  EXPECT_EQ(held_web_call(state(), agent_, "web_fetch", on_site("/page")),
            "200 " + on_site("/page") + "\n\napproved text");
  EXPECT_EQ(held_web_call(state(), std::nullopt, "web_search", "tides").substr(0, 23),
            "Results for \"tides\":\n\n1");
  EXPECT_EQ(held_web_call(state(), agent_, "web_fetch", "http://10.0.0.1/"), kPublicOnly);
  site_.stop();
  EXPECT_EQ(held_web_call(state(), agent_, "web_fetch", on_site("/page")).substr(0, 21),
            "failed: couldn't fetc");
}

// A turn that has read outside data sends nothing: the executor's gate
// holds the call as a petition.
TEST_F(WebToolsTest, AMarkedTurnSendsNothing) {
  site_.fallback([](const FakeRequest&) { return page("<p>x</p>"); });
  search_.fallback([](const FakeRequest&) { return page(fakes::search_page(hits(1))); });
  use_search_endpoint(search_endpoint());
  auto client = scoped_client();
  set_kv("turn_read:" + std::to_string(agent_.id), "connector gmail");
  for (const auto& [tool, key, value] : {std::tuple{"web_fetch", "url", on_site("/")},
                                         std::tuple{"web_search", "query", std::string("tides")}}) {
    auto out = run(agent_.id, tool, Json{{key, value}});
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_TRUE(out->is_error) << tool;
    EXPECT_NE(out->content.find("connector gmail"), std::string::npos) << out->content;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM petitions WHERE kind='web_after_read'"), 2);
  EXPECT_EQ(site_.request_count() + search_.request_count(), 0u);
}

}  // namespace
}  // namespace vorlen::tools

namespace vorlen {
namespace {

TEST(WebSettingsTest, SearchAddressIsASetting) {
  auto absent = parse_settings_toml("daily_budget = 2\n");
  ASSERT_TRUE(absent) << absent.error().render();
  EXPECT_EQ(absent->web.search_url, kDefaultSearchUrl);
  auto set = parse_settings_toml("[web]\nsearch_url = \"http://127.0.0.1:9/html/\"\n");
  ASSERT_TRUE(set) << set.error().render();
  EXPECT_EQ(set->web.search_url, "http://127.0.0.1:9/html/");
  auto wrong = parse_settings_toml("[web]\nsearch_url = 5\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().render().find("invalid type: integer `5`, expected a string"),
            std::string::npos)
      << wrong.error().render();
}

}  // namespace
}  // namespace vorlen
