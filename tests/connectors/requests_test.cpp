// The request rules: names, addresses, joined paths, read bodies and
// GraphQL queries.
#include "core/connectors/requests.h"

#include <gtest/gtest.h>

namespace vorlen::connectors {
namespace {

constexpr const char* kShape =
    "give a path that starts with / on the connector, such as /repos/owner/name";
constexpr const char* kPlain =
    "give a plain path, without encoded dots, slashes or control characters";

std::string joined(std::string_view address, std::string_view path) {
  auto r = connector_request_url(address, path);
  return r ? *r : "error: " + r.error().render();
}

TEST(ConnectorRequests, Names) {
  const std::pair<std::string, bool> cases[] = {
      {"github", true},
      {"my-api-2", true},
      {std::string(40, 'a'), true},
      {"", false},
      {std::string(41, 'a'), false},
      {"Github", false},
      {"my_api", false},
      {"my api", false},
      {"a.b", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_connector_name(name), ok) << name;
}

TEST(ConnectorRequests, Addresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"  https://api.github.com \n", ""},
      {"https://gitlab.com/api/v4", ""},
      {"http://api.github.com", "a connector's address must be https"},
      {"ftp://x.example", "a connector's address must be https"},
      {"https://ann:secret@x.example",
       "a connector's address can't carry a login; add the token separately"},
      {"https://ann@x.example",
       "a connector's address can't carry a login; add the token separately"},
      {"api.github.com", "give the connector's full https address"},
      {"", "give the connector's full https address"},
  };
  for (auto [text, error] : cases) {
    auto r = parse_connector_address(text);
    EXPECT_EQ(r ? "" : r.error().render(), error) << text;
  }
}

TEST(ConnectorRequests, JoinedPaths) {
  struct Case {
    const char* address;
    const char* path;
    std::string result;
  };
  const Case cases[] = {
      {"https://api.github.com", "/user/repos", "https://api.github.com/user/repos"},
      {"https://gitlab.com/api/v4/", "/projects", "https://gitlab.com/api/v4/projects"},
      {"https://gitlab.com/api/v4", " /projects?x=1 ", "https://gitlab.com/api/v4/projects?x=1"},
      {"https://x.example", "/search?q=%2e", "https://x.example/search?q=%2e"},
      {"https://x.example", "/", "https://x.example/"},
      {"https://x.example", "user/repos", std::string("error: ") + kShape},
      {"https://x.example", "//x", std::string("error: ") + kShape},
      {"https://x.example", "/a/../b", std::string("error: ") + kShape},
      {"https://x.example", "/a\\b", std::string("error: ") + kShape},
      {"https://x.example", "", std::string("error: ") + kShape},
      {"https://x.example", "/r?next=https://evil.example", std::string("error: ") + kShape},
      {"https://x.example", "/a/%2E%2E/b", std::string("error: ") + kPlain},
      {"https://x.example", "/a/%2f", std::string("error: ") + kPlain},
      {"https://x.example", "/a%5Cb", std::string("error: ") + kPlain},
      {"https://x.example", "/a?q=x\ty", std::string("error: ") + kPlain},
      {"https://x.example", "/a?q=\n", "https://x.example/a?q="},  // trimmed away at the end
      {"https://x.example", "/a\nb", std::string("error: ") + kPlain},
      {"https://x.example",
       "/a\xc2\x85"
       "b",
       std::string("error: ") + kPlain},  // U+0085
      {"https://x.example", "/@evil.example", "https://x.example/@evil.example"},
      {"http://x.example", "/a", "error: a connector's address must be https"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(joined(c.address, c.path), c.result) << c.address << " " << c.path;
}

TEST(ConnectorRequests, ReadBodies) {
  struct Case {
    const char* connector;
    const char* path;
    Json body;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"notion", "/v1/search?x=1", {{"query", "roadmap"}}, ""},
      {"notion", "/v1/databases/abc/query", Json::object(), ""},
      {"notion", "/v1/data_sources/abc/query", Json::object(), ""},
      {"notion", "/v1/pages", Json::object(),
       "on notion, a body only goes with POST /v1/search or /v1/databases/<id>/query"},
      {"linear", "/graphql", {{"query", "query { viewer { id } }"}}, ""},
      {"linear", "/graphql", {{"query", "# mutation here\n{ viewer { id } }"}}, ""},
      {"linear", "/graphql", {{"query", "{ mutations { id } }"}}, ""},
      {"linear",
       "/graphql",
       {{"query", "MUTATION { x }"}},
       "only GraphQL queries: no mutations or subscriptions"},
      {"linear",
       "/graphql",
       {{"query", "subscription{x}"}},
       "only GraphQL queries: no mutations or subscriptions"},
      {"linear", "/graphql", {{"query", 5}}, "give the GraphQL as body.query"},
      {"linear", "/graphql", Json::array(), "give the GraphQL as body.query"},
      {"linear", "/api", {{"query", "{x}"}}, "on linear, a body only goes with POST /graphql"},
      {"github", "/user", Json::object(), "github only takes plain reads; leave out the body"},
  };
  for (const Case& c : cases) {
    Status s = check_read_body(c.connector, c.path, c.body);
    EXPECT_EQ(s ? "" : s.error().render(), c.error)
        << c.connector << " " << c.path << " " << c.body.dump();
  }
  EXPECT_TRUE(is_graphql_query(""));
}

}  // namespace
}  // namespace vorlen::connectors
