// The cloud service's stand-in; see cloud_fake.h.
#include "tests/fakes/cloud_fake.h"

#include <nlohmann/json.hpp>

namespace vorlen::fakes {

namespace {

FakeResponse json_reply(int status, const nlohmann::json& body) {
  FakeResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

constexpr const char* kBackups = "/v1/backups/";

}  // namespace

CloudFake::CloudFake(FakeServer::Tls tls) : server_(tls) {
  server_.fallback([this](const FakeRequest& r) { return serve(r); });
}

CloudFake::~CloudFake() { server_.stop(); }

void CloudFake::answer(const std::string& method, const std::string& path, FakeResponse response) {
  handle(method, path, [response](const FakeRequest&) { return response; });
}

void CloudFake::handle(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard hold(mutex_);
  routes_.insert(routes_.begin(), Route{method, path, std::move(handler)});
}

void CloudFake::set_identity(Identity identity) {
  std::lock_guard hold(mutex_);
  identity_ = std::move(identity);
}

std::optional<std::string> CloudFake::backup(const std::string& id) const {
  std::lock_guard hold(mutex_);
  auto it = backups_.find(id);
  if (it == backups_.end()) return std::nullopt;
  return it->second;
}

void CloudFake::put_backup(const std::string& id, std::string bytes) {
  std::lock_guard hold(mutex_);
  backups_[id] = std::move(bytes);
}

std::size_t CloudFake::backup_count() const {
  std::lock_guard hold(mutex_);
  return backups_.size();
}

std::size_t CloudFake::count(const std::string& method, const std::string& path) const {
  std::size_t n = 0;
  for (const FakeRequest& r : server_.requests()) n += r.method == method && path_matches(path, r.path);
  return n;
}

bool CloudFake::matches(const Route& route, const FakeRequest& r) {
  return (route.method == "*" || route.method == r.method) && path_matches(route.path, r.path);
}

FakeResponse CloudFake::serve(const FakeRequest& r) {
  FakeHandler handler;
  {
    std::lock_guard hold(mutex_);
    for (const Route& route : routes_) {
      if (matches(route, r)) {
        handler = route.handler;
        break;
      }
    }
  }
  if (handler) return handler(r);
  return serve_own(r);
}

FakeResponse CloudFake::serve_own(const FakeRequest& r) {
  std::lock_guard hold(mutex_);
  auto bearer = r.header("authorization");
  if (r.method == "POST" && r.path == "/v1/join") {
    ++joins_;
    std::string n = std::to_string(joins_);
    identity_.mac_id = "mac-" + n;
    identity_.secret = "secret-" + n;
    return json_reply(200, {{"mac_id", identity_.mac_id}, {"secret", identity_.secret}});
  }
  if (r.method == "POST" && r.path == "/v1/register") {
    return json_reply(200, {{"public_url", identity_.public_url},
                            {"mac_id", identity_.mac_id},
                            {"secret", identity_.secret},
                            {"tunnel_token", identity_.tunnel_token}});
  }
  if (r.method == "DELETE" && r.path == "/v1/mac") {
    if (bearer != "Bearer " + identity_.secret) return json_reply(401, {{"error", "who are you"}});
    return json_reply(200, nlohmann::json::object());
  }
  if (r.path.rfind(kBackups, 0) == 0) {
    std::string id = r.path.substr(std::string(kBackups).size());
    if (r.method == "GET") {
      auto it = backups_.find(id);
      if (it == backups_.end()) return json_reply(404, {{"error", "no such backup"}});
      FakeResponse ok;
      ok.content_type = "application/octet-stream";
      ok.body = it->second;
      return ok;
    }
    if (bearer != "Bearer " + identity_.secret) return json_reply(401, {{"error", "who are you"}});
    if (r.method == "PUT") {
      backups_[id] = r.body;
      return json_reply(200, nlohmann::json::object());
    }
    if (r.method == "DELETE") {
      if (backups_.erase(id) == 0) return json_reply(404, {{"error", "no such backup"}});
      return json_reply(200, nlohmann::json::object());
    }
  }
  return json_reply(404, {{"error", "no such route"}});
}

}  // namespace vorlen::fakes
