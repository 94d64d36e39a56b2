// The connected services' stand-ins; see service_fakes.h.
#include "tests/fakes/service_fakes.h"

#include <cstdlib>
#include <stdexcept>

#include "core/oauth/origins.h"

namespace vorlen::fakes {

namespace {

FakeResponse json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

void github(FakeServer& s) {
  s.route("GET", "/user/repos", [](const FakeRequest&) {
    return json(200, R"([{"full_name":"octo/hello","private":false}])");
  });
  s.route("GET", "/user", [](const FakeRequest&) { return json(200, R"({"login":"octo"})"); });
  s.route("POST", "/repos/octo/hello/issues/7/comments", [](const FakeRequest&) {
    return json(201, R"({"id":1,"html_url":"https://github.test/octo/hello/issues/7#c1"})");
  });
  s.route("POST", "/repos/octo/hello/issues",
          [](const FakeRequest&) { return json(201, R"({"number":8})"); });
  s.fallback([](const FakeRequest&) { return json(404, R"({"message":"Not Found"})"); });
}

void jira(FakeServer& s) {
  s.route("GET", "/rest/api/3/myself",
          [](const FakeRequest&) { return json(200, R"({"emailAddress":"ann@example.com"})"); });
  s.fallback([](const FakeRequest&) { return json(404, R"({"errorMessages":["not found"]})"); });
}

void linear(FakeServer& s) {
  s.route("POST", "/graphql", [](const FakeRequest& r) {
    if (r.body.find("mutation") != std::string::npos) {
      return json(200, R"({"data":{"commentCreate":{"success":true}}})");
    }
    return json(200, R"({"data":{"viewer":{"id":"u1"}}})");
  });
  s.fallback(
      [](const FakeRequest&) { return json(404, R"({"errors":[{"message":"not found"}]})"); });
}

void notion(FakeServer& s) {
  s.route("POST", "/v1/search", [](const FakeRequest&) { return json(200, R"({"results":[]})"); });
  s.route("POST", "/v1/pages",
          [](const FakeRequest&) { return json(200, R"({"object":"page","id":"p2"})"); });
  s.fallback([](const FakeRequest&) { return json(404, R"({"object":"error","status":404})"); });
}

void gmail(FakeServer& s) {
  s.route("GET", "/gmail/v1/users/me/messages",
          [](const FakeRequest&) { return json(200, R"({"messages":[{"id":"m1"}]})"); });
  s.route("POST", "/gmail/v1/users/me/drafts",
          [](const FakeRequest&) { return json(200, R"({"id":"d1","message":{"id":"m2"}})"); });
  s.fallback([](const FakeRequest&) { return json(404, R"({"error":{"code":404}})"); });
}

void google(FakeServer& s) {
  s.route("GET", "/drive/v3/files",
          [](const FakeRequest&) { return json(200, R"({"files":[]})"); });
  s.route("POST", "/calendar/v3/calendars/primary/events",
          [](const FakeRequest&) { return json(200, R"({"id":"e1","status":"confirmed"})"); });
  s.fallback([](const FakeRequest&) { return json(404, R"({"error":{"code":404}})"); });
}

void slack(FakeServer& s) {
  s.route("GET", "/api/conversations.list",
          [](const FakeRequest&) { return json(200, R"({"ok":true,"channels":[]})"); });
  s.route("POST", "/api/chat.postMessage",
          [](const FakeRequest&) { return json(200, R"({"ok":true,"ts":"1.2"})"); });
  s.fallback(
      [](const FakeRequest&) { return json(404, R"({"ok":false,"error":"unknown_method"})"); });
}

}  // namespace

ServiceFakes::ServiceFakes() {
  const std::pair<const char*, void (*)(FakeServer&)> services[] = {
      {"github-api", github}, {"jira", jira},       {"linear-api", linear},
      {"notion-api", notion}, {"gmail-api", gmail}, {"google-api", google},
      {"slack", slack},
  };
  for (auto [key, routes] : services) {
    auto server = std::make_unique<FakeServer>(FakeServer::Tls::On);
    routes(*server);
    if (!oauth::repoint_service(key, server->base_url())) std::abort();
    servers_.emplace(key, std::move(server));
  }
}

ServiceFakes::~ServiceFakes() { oauth::reset_service_origins(); }

FakeServer& ServiceFakes::server(std::string_view key) {
  auto it = servers_.find(key);
  if (it == servers_.end()) throw std::out_of_range("no fake for " + std::string(key));
  return *it->second;
}

std::string ServiceFakes::origin(std::string_view key) { return server(key).base_url(); }

}  // namespace vorlen::fakes
