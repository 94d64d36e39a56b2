// The local MCP endpoint: replies byte for byte, tokens, the stored tool
// calls with their events, the server on a socket, and a real MCP client
// (the SDK, run by Node) listing and calling tools with a run's token.
#include "core/claude_code/mcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "core/agents/chat_items.h"
#include "core/base/text.h"
#include "core/db/vorlens.h"
#include "core/platform/process.h"
#include "tests/agents/engine_fixture.h"
#include "tests/base/need_program.h"

namespace vorlen::claude_code {
namespace {

using agents::testing::Engine;
using agents::testing::must;

// What the tool "end_run" does while it runs.
std::function<void()> g_while_running;

// Tools that answer from their input: "echo" gives back its "text" (and
// names a peer), "fail" fails underneath, anything else is refused by the
// tool itself.
struct FakeTools {
  std::shared_ptr<std::vector<std::string>> offered_groups =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<Json>> inputs = std::make_shared<std::vector<Json>>();

  FakeTools() {
    agents::ToolServices s;
    auto offered = offered_groups;
    s.catalogue = [offered](const db::Agent& a) {
      *offered = a.tools;
      return std::vector<providers::ToolSpec>{
          {"echo", "Echo",
           Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}},
          {"fail", "Fails", Json{{"type", "object"}}}};
    };
    auto seen = inputs;
    s.run_tool = [seen](const std::shared_ptr<CoreState>&, const db::Agent&, std::string_view name,
                        const Json& input, const std::vector<std::int64_t>&,
                        const CancelToken&) -> Result<tools::ToolOutput> {
      seen->push_back(input);
      if (name == "echo") {
        return tools::ToolOutput{input.value("text", std::string("(none)")), "bob", false};
      }
      if (name == "fail") return Error("tool broke");
      if (name == "throw") throw std::runtime_error("boom");
      if (name == "end_run" && g_while_running) g_while_running();
      return tools::ToolOutput{"no such tool: " + std::string(name), std::nullopt, true};
    };
    agents::set_tool_services(std::move(s));
  }
};

struct Endpoint {
  Engine e;
  FakeTools tools;
  std::int64_t session = 0;
  std::unique_ptr<McpRegistration> reg;

  Endpoint() {
    {
      auto db = e.state->lock_db();
      session = must(db::current_session(*db, e.mayor));
    }
    McpRun run{{"notes", "web"}, {}, e.mayor, session, CancelToken()};
    reg = must(register_mcp_run(mcp_hub(*e.state), run));
  }

  McpHttpReply post(const std::string& body, std::optional<std::string> auth = std::nullopt,
                    std::string content_type = "application/json") {
    McpHttpRequest r;
    r.method = "POST";
    r.path = "/mcp";
    r.content_type = content_type;
    r.authorization = auth ? auth : std::optional<std::string>("Bearer " + reg->token());
    r.body = body;
    return handle_mcp_http(e.state, r);
  }
};

TEST(McpEndpoint, RepliesByteForByte) {
  Endpoint ep;
  const std::string t = ep.reg->token();
  struct Case {
    std::string what;
    std::string method, path, content_type;
    std::optional<std::string> auth;
    std::string body;
    McpHttpReply reply;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const Case cases[] = {
      {"another path", "POST", "/other", "application/json", "Bearer " + t, ping, {404, "", false}},
      {"GET", "GET", "/mcp", "", "Bearer " + t, "", {405, "", false}},
      {"HEAD", "HEAD", "/mcp", "", "Bearer " + t, "", {405, "", false}},
      {"DELETE", "DELETE", "/mcp", "application/json", "Bearer " + t, ping, {405, "", false}},
      {"not JSON by type", "POST", "/mcp", "text/plain", "Bearer " + t, ping, {415, "", false}},
      {"not JSON", "POST", "/mcp", "application/json", "Bearer " + t, "{nope", {400, "", false}},
      {"JSON with a charset",
       "POST",
       "/mcp",
       "Application/JSON; charset=utf-8",
       "Bearer " + t,
       ping,
       {200, R"({"id":1,"jsonrpc":"2.0","result":{}})", true}},
      {"no token", "POST", "/mcp", "application/json", std::nullopt, ping, {401, "", false}},
      {"lower-case prefix",
       "POST",
       "/mcp",
       "application/json",
       "bearer " + t,
       ping,
       {401, "", false}},
      {"two spaces", "POST", "/mcp", "application/json", "Bearer  " + t, ping, {401, "", false}},
      {"unknown token", "POST", "/mcp", "application/json", "Bearer 0123", ping, {401, "", false}},
      {"a byte outside ASCII",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t + "\xC3\xA9",
       ping,
       {401, "", false}},
      {"a notification",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})",
       {202, "", false}},
      {"a null id",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       {202, "", false}},
      {"a batch",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       "[" + ping + "]",
       {202, "", false}},
      {"initialize echoes the version",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       {200,
        R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vorlen","version":"0.2.8"}}})",
        true}},
      {"initialize without params",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"id":{"k":[1]},"method":"initialize"})",
       {200,
        R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vorlen","version":"0.2.8"}}})",
        true}},
      {"a method in another case",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"id":2,"method":"Ping"})",
       {200, R"({"error":{"code":-32601,"message":"method not found"},"id":2,"jsonrpc":"2.0"})",
        true}},
      {"no method",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"id":2.5})",
       {200, R"({"error":{"code":-32601,"message":"method not found"},"id":2.5,"jsonrpc":"2.0"})",
        true}},
      {"tools/list",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"id":3,"method":"tools/list"})",
       {200,
        R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"description":"Echo","inputSchema":{"properties":{"text":{"type":"string"}},"type":"object"},"name":"echo"},{"description":"Fails","inputSchema":{"type":"object"},"name":"fail"}]}})",
        true}},
      {"tools/call",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
       {200,
        R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}],"isError":false}})",
        true}},
      {"a failing tool is a result, not an error",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"id":5,"method":"tools/call","params":{"name":"fail"}})",
       {200,
        R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"tool broke","type":"text"}],"isError":true}})",
        true}},
      {"a tool that throws fails its call",
       "POST",
       "/mcp",
       "application/json",
       "Bearer " + t,
       R"({"id":6,"method":"tools/call","params":{"name":"throw"}})",
       {200,
        R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"the tool failed: boom","type":"text"}],"isError":true}})",
        true}},
  };
  for (const Case& c : cases) {
    McpHttpRequest r;
    r.method = c.method;
    r.path = c.path;
    if (!c.content_type.empty()) r.content_type = c.content_type;
    r.authorization = c.auth;
    r.body = c.body;
    EXPECT_EQ(handle_mcp_http(ep.e.state, r), c.reply) << c.what;
  }
  // The catalogue was asked with the run's tool groups.
  EXPECT_EQ(*ep.tools.offered_groups, (std::vector<std::string>{"notes", "web"}));
}

TEST(McpEndpoint, ToolCallsAreStoredAndShown) {
  Endpoint ep;
  auto reply = ep.post(
      R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  ASSERT_EQ(reply.status, 200u);
  reply = ep.post(R"({"id":2,"method":"tools/call","params":{"name":"fail","arguments":[1,2]}})");
  ASSERT_EQ(reply.status, 200u);

  auto messages = ep.e.messages_of(ep.e.mayor);
  ASSERT_EQ(messages.size(), 4u);
  const auto* use1 = messages[0].blocks.at(0).as<Block::ToolUse>();
  const auto* result1 = messages[1].blocks.at(0).as<Block::ToolResult>();
  const auto* use2 = messages[2].blocks.at(0).as<Block::ToolUse>();
  const auto* result2 = messages[3].blocks.at(0).as<Block::ToolResult>();
  ASSERT_TRUE(use1 && result1 && use2 && result2);
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].kind, "tool");
  EXPECT_TRUE(use1->id.starts_with("toolu_vorlen_"));
  EXPECT_EQ(result1->tool_use_id, use1->id);
  EXPECT_EQ(*result1, (Block::ToolResult{use1->id, "echo", "hi", false, "bob"}));
  EXPECT_EQ(use2->input, Json::object()) << "an array of arguments reaches the tool as {}";
  EXPECT_EQ(result2->content, "tool broke");
  EXPECT_TRUE(result2->is_error);
  EXPECT_EQ(ep.tools.inputs->back(), Json::object());

  auto events = ep.e.events_until([&](const Event& ev) {
    return ev.type() == "agent_state" && ev.json["state"] == "thinking";
  });
  auto order = agents::testing::types_of(events, {"chat", "agent_state"});
  EXPECT_EQ(order, (std::vector<std::string>{"chat", "agent_state", "chat", "agent_state"}));
}

TEST(McpEndpoint, ACallThatOutlivesItsRunLeavesTheAgentResting) {
  Endpoint ep;
  const std::string token = ep.reg->token();
  g_while_running = [&] { ep.reg.reset(); };
  auto reply =
      ep.post(R"({"id":1,"method":"tools/call","params":{"name":"end_run"}})", "Bearer " + token);
  g_while_running = nullptr;
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(ep.e.messages_of(ep.e.mayor).size(), 2u) << "both messages are still stored";
  auto events = ep.e.events_until(
      [](const Event& ev) { return ev.type() == "agent_state" && ev.json["state"] != "working"; });
  EXPECT_EQ(events.back().json["state"], "at_rest");
}

TEST(McpEndpoint, ActivityTexts) {
  Endpoint ep;
  const std::string long_query(60, 'q');
  struct Case {
    std::string params;
    std::string activity;
  };
  const Case cases[] = {
      {R"({"name":"ask","arguments":{"to":"bob","question":"x"}})", "asking @bob"},
      {R"({"name":"ask","arguments":{"question":"x"}})", "asking @?"},
      {R"({"name":"send","arguments":{"to":"ann"}})", "writing to @ann"},
      // What a program names comes back as one short line.
      {R"({"name":"ask","arguments":{"to":")" + std::string(100'000, 'b') + R"(","question":"x"}})",
       "asking @" + std::string(80, 'b') + " \u2026"},
      {R"({"name":"send","arguments":{"to":"a\n\u2028b"}})", R"(writing to @a\n\u{2028}b)"},
      {R"({"name":"web_search","arguments":{"query":")" + long_query + "\"}}",
       "web_search: " +
           clip_chars(agents::describe_tool_call("web_search", {{"query", long_query}}), 40)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ep.post(R"({"id":1,"method":"tools/call","params":)" + c.params + "}").status, 200u);
    auto events = ep.e.events_until([](const Event& ev) {
      return ev.type() == "agent_state" && ev.json["state"] == "working";
    });
    EXPECT_EQ(events.back().json["activity"], c.activity) << c.params;
  }
}

TEST(McpEndpoint, AMissingAgentAndAReleasedToken) {
  Endpoint ep;
  McpRun ghost{{}, {}, 999, ep.session, CancelToken()};
  auto reg = must(register_mcp_run(mcp_hub(*ep.e.state), ghost));
  auto ghost_post = [&](const std::string& body) {
    return ep.post(body, "Bearer " + reg->token());
  };
  const std::string missing = [&] {
    auto db = ep.e.state->lock_db();
    return db::agent_by_id(*db, 999).error().render();
  }();
  auto list = ghost_post(R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(list.body, R"({"error":{"code":-32601,"message":)" + json_text(Json(missing)) +
                           R"(},"id":1,"jsonrpc":"2.0"})");
  auto call = ghost_post(R"({"id":1,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(call.body, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" +
                           json_text(Json(missing)) + R"(,"type":"text"}],"isError":true}})");
  EXPECT_TRUE(ep.e.messages_of(999).empty());
  EXPECT_TRUE(ep.tools.inputs->empty());

  const std::string token = reg->token();
  reg.reset();
  EXPECT_EQ(ep.post(R"({"id":1,"method":"ping"})", "Bearer " + token).status, 401u);
}

TEST(McpEndpoint, AStoppedRunsCallNeitherRunsNorIsStored) {
  Endpoint ep;
  CancelToken stopped;
  stopped.cancel();
  McpRun run{{"notes", "web"}, {}, ep.e.mayor, ep.session, stopped};
  auto reg = must(register_mcp_run(mcp_hub(*ep.e.state), run));
  auto call = ep.post(R"({"id":1,"method":"tools/call","params":{"name":"echo"}})",
                      "Bearer " + reg->token());
  EXPECT_EQ(call.body, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")"
                       R"(this turn was stopped; the call did not run","type":"text"}],)"
                       R"("isError":true}})");
  EXPECT_TRUE(ep.tools.inputs->empty());
  EXPECT_TRUE(ep.e.messages_of(ep.e.mayor).empty());
}

// A seeded random driver: request bodies made of the members the endpoint
// reads, mutated, nested past the depth bound and cut short. Every answer is
// one of the endpoint's statuses, and a 200 carries JSON.
TEST(McpEndpoint, AnyBodyGetsAnAnswer) {
  Endpoint ep;
  const std::vector<std::string> bodies = {
      R"({"id":1,"method":"ping"})",
      R"({"id":"x","method":"initialize","params":{"protocolVersion":7}})",
      R"({"id":[],"method":"tools/list","params":null})",
      R"({"id":{},"method":"tools/call","params":{"name":["echo"],"arguments":"no"}})",
      R"({"id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":{"a":1}}}})",
      R"([{"id":1,"method":"ping"},2])",
  };
  std::mt19937_64 rng(5);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int i = 0; i < 400; ++i) {
    std::string body = bodies[pick(bodies.size())];
    switch (pick(4)) {
      case 0: body = std::string(50 + pick(300), '[') + body; break;
      case 1: body = body.substr(0, pick(body.size() + 1)); break;
      case 2:
        for (int k = 0; k < 3 && !body.empty(); ++k)
          body[pick(body.size())] = static_cast<char>(pick(256));
        break;
      default: break;
    }
    McpHttpReply r = ep.post(body);
    EXPECT_TRUE(r.status == 200 || r.status == 202 || r.status == 400) << body;
    if (r.status == 200) {
      EXPECT_TRUE(try_parse_json(r.body).has_value()) << body;
    }
  }
}

TEST(McpEndpoint, ToolUseIdsNeverRepeat) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(next_tool_use_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : per_thread) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      all.insert(ids[i]);
      if (i > 0) {
        EXPECT_LT(std::stoull(ids[i - 1].substr(13)), std::stoull(ids[i].substr(13)));
      }
    }
  }
  EXPECT_EQ(all.size(), 8000u);
}

TEST(McpEndpoint, TheServerOnASocket) {
  Endpoint ep;
  std::vector<std::thread> starters;
  std::vector<std::uint16_t> ports(3);
  for (auto& p : ports) {
    starters.emplace_back([&ep, &p] { p = must(ensure_mcp_endpoint(ep.e.state)); });
  }
  for (auto& t : starters) t.join();
  EXPECT_NE(ports[0], 0);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);

  httplib::Client client("127.0.0.1", ports[0]);
  httplib::Headers auth = {{"Authorization", "Bearer " + ep.reg->token()}};
  auto res = client.Post("/mcp", auth, R"({"id":7,"method":"ping"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto get = client.Get("/mcp", auth);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // A body past the limit is refused from its declared length alone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ports[0]);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kMaxMcpBody + 1) + "\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  char buf[256] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 413")) << buf;
}

// A loopback connection to the endpoint whose reads give up after 20 s.
struct Socket {
  int fd = -1;
  explicit Socket(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval patience{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd); }
  // False when the peer has closed.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What comes before the peer closes (or the reads give up): "" when it
  // closed at once, "timed out" when nothing came in time.
  std::string until_closed() {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && got.empty()) return "timed out";
      return got;
    }
  }
};

std::string head(const std::string& method, const std::string& path, const std::string& type,
                 const std::string& authorization, std::size_t length) {
  std::string h = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!authorization.empty()) h += "Authorization: " + authorization + "\r\n";
  return h + "\r\n";
}

// A request refused by its head is answered from the head alone and its
// body is never read: a caller without a token can't make the endpoint hold
// or parse a body, or give it a thread. A body sent along anyway does not
// take the refusal from it.
TEST(McpEndpoint, ARequestWithoutAKnownTokenIsRefusedFromItsHead) {
  Endpoint ep;
  std::uint16_t port = must(ensure_mcp_endpoint(ep.e.state));
  const std::string token = "Bearer " + ep.reg->token();
  const std::size_t announced = kMaxMcpBody;
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  } cases[] = {
      {"no token", head("POST", "/mcp", "application/json", "", announced), "401"},
      {"an unknown token", head("POST", "/mcp", "application/json", "Bearer 0123", announced),
       "401"},
      {"another path", head("POST", "/other", "application/json", token, announced), "404"},
      {"another method", head("PUT", "/mcp", "application/json", token, announced), "405"},
      {"not JSON", head("POST", "/mcp", "text/plain", token, announced), "415"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(port);
    EXPECT_TRUE(s.send(c.head));
    EXPECT_TRUE(s.until_closed().starts_with("HTTP/1.1 " + c.status));
  }
  // The body is sent whole and the refusal still arrives.
  Socket s(port);
  const std::string body(512 * 1024, ' ');
  EXPECT_TRUE(s.send(head("POST", "/mcp", "application/json", "Bearer 0123", body.size()) + body));
  EXPECT_TRUE(s.until_closed().starts_with("HTTP/1.1 401"));
  EXPECT_TRUE(ep.tools.inputs->empty());
}

// Past the bound of runs' connections at once (those that showed a known
// token), a request with a known token on one more is answered 503 and the
// connection closed; those open are served, and once one goes a new one is
// served again. Connections that never sent a head don't count here.
TEST(McpEndpoint, RunsConnectionsPastTheBoundAreRefused) {
  Endpoint ep;
  std::uint16_t port = must(ensure_mcp_endpoint(ep.e.state));
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string request =
      head("POST", "/mcp", "application/json", "Bearer " + ep.reg->token(), ping.size()) + ping;
  auto status = [&](Socket& s) -> std::string {
    if (!s.send(request)) return "";
    char buf[256] = {};
    ssize_t n = ::read(s.fd, buf, sizeof buf - 1);
    return n > 12 ? std::string(buf, 12) : "";
  };
  std::vector<std::unique_ptr<Socket>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<Socket>(port));
  std::vector<std::unique_ptr<Socket>> open;
  for (std::size_t i = 0; i < kMaxMcpConnections; ++i) {
    open.push_back(std::make_unique<Socket>(port));
    ASSERT_EQ(status(*open.back()), "HTTP/1.1 200") << i;
  }
  Socket extra(port);
  EXPECT_EQ(status(extra), "HTTP/1.1 503");
  EXPECT_EQ(status(extra), "") << "the refused connection stays open";
  EXPECT_EQ(status(*open.front()), "HTTP/1.1 200");

  open.pop_back();
  ep.e.wait_until([&] {
    Socket again(port);
    return status(again) == "HTTP/1.1 200";
  });
}

TEST(McpEndpoint, TheSdkClientListsAndCallsTools) {
  const std::filesystem::path script = VORLEN_MCP_SDK_CLIENT;
  ASSERT_TRUE(std::filesystem::exists(script.parent_path().parent_path() / "node_modules" /
                                      "@modelcontextprotocol" / "sdk"))
      << "the MCP SDK is installed by scripts/setup.sh (npm ci in tests/)";
  Endpoint ep;
  std::uint16_t port = must(ensure_mcp_endpoint(ep.e.state));
  vorlen::test_support::need_program("node", "nodejs");
  ChildSpec node;
  node.program = "node";
  node.args = {script.string(), "http://127.0.0.1:" + std::to_string(port) + "/mcp",
               ep.reg->token()};
  node.env = full_child_environment();
  ChildLimits limits;
  limits.time_limit = std::chrono::seconds(60);
  auto out = run_child(node, limits);
  ASSERT_TRUE(out.ok()) << out.error().render();
  ASSERT_EQ(out->code, 0) << out->err;
  Json said = Json::parse(out->out);
  EXPECT_EQ(said["tools"], (Json{"echo", "fail"}));
  EXPECT_EQ(said["call"], (Json{{"content", {{{"text", "from the sdk"}, {"type", "text"}}}},
                                {"isError", false}}));
  EXPECT_EQ(said["unauthorized"], true);
}

}  // namespace
}  // namespace vorlen::claude_code
