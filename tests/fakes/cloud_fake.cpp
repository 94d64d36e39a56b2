// The cloud service's stand-in; see cloud_fake.h.
#include "tests/fakes/cloud_fake.h"

#include <algorithm>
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

// The segments of a path: "/v1/friends/a/live" gives v1, friends, a, live.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json offer_json(const CloudFake::Offer& o) {
  nlohmann::json j = {{"id", o.id},
                      {"mine", o.mine},
                      {"status", o.status},
                      {"give", parsed(o.give)},
                      {"want", parsed(o.want)},
                      {o.mine ? "to" : "from", o.to}};
  if (o.project) j["project"] = *o.project;
  return j;
}

// Marks the element of a JSON list whose "id" is `id` with `status`.
bool answer_in(std::string& list, std::int64_t id, const std::string& status) {
  nlohmann::json l = parsed(list);
  if (!l.is_array()) return false;
  for (auto& e : l) {
    if (e.is_object() && e.value("id", nlohmann::json()) == nlohmann::json(id)) {
      e["status"] = status;
      list = l.dump();
      return true;
    }
  }
  return false;
}

std::optional<std::int64_t> number_of(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoll(text);
}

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
  for (const FakeRequest& r : server_.requests())
    n += r.method == method && path_matches(path, r.path);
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
  if (auto social = serve_social(r)) return *social;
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

// ---- The social side ----

void CloudFake::add_village(Village v) {
  std::lock_guard hold(mutex_);
  villages_.push_back(std::move(v));
}

void CloudFake::befriend(const std::string& id) {
  std::lock_guard hold(mutex_);
  if (std::find(friends_.begin(), friends_.end(), id) == friends_.end()) friends_.push_back(id);
}

bool CloudFake::is_friend(const std::string& id) const {
  std::lock_guard hold(mutex_);
  return std::find(friends_.begin(), friends_.end(), id) != friends_.end();
}

std::string CloudFake::own_code() const {
  std::lock_guard hold(mutex_);
  return own_code_;
}

std::string CloudFake::own_name() const {
  std::lock_guard hold(mutex_);
  return own_name_;
}

std::int64_t CloudFake::offer_from_friend(const std::string& from, const std::string& give,
                                          const std::string& want,
                                          std::optional<std::string> project) {
  std::lock_guard hold(mutex_);
  Offer o;
  o.id = next_offer_++;
  o.to = from;
  o.give = give;
  o.want = want;
  o.project = std::move(project);
  offers_.push_back(o);
  return o.id;
}

void CloudFake::set_offer_status(std::int64_t id, const std::string& status) {
  std::lock_guard hold(mutex_);
  if (Offer* o = find_offer(id)) o->status = status;
}

std::optional<CloudFake::Offer> CloudFake::offer(std::int64_t id) const {
  std::lock_guard hold(mutex_);
  for (const Offer& o : offers_) {
    if (o.id == id) return o;
  }
  return std::nullopt;
}

std::vector<CloudFake::Offer> CloudFake::offers() const {
  std::lock_guard hold(mutex_);
  return offers_;
}

std::string CloudFake::published_card() const {
  std::lock_guard hold(mutex_);
  return card_;
}

std::optional<std::string> CloudFake::share_url() const {
  std::lock_guard hold(mutex_);
  return share_url_;
}

void CloudFake::set_watchers(const std::string& list) {
  std::lock_guard hold(mutex_);
  watchers_ = list;
}

std::vector<std::string> CloudFake::frames() const {
  std::lock_guard hold(mutex_);
  return frames_;
}

void CloudFake::set_visit_requests(const std::string& list) {
  std::lock_guard hold(mutex_);
  visit_requests_ = list;
}

void CloudFake::set_guestbook(const std::string& list) {
  std::lock_guard hold(mutex_);
  guestbook_ = list;
}

std::string CloudFake::visit_requests() const {
  std::lock_guard hold(mutex_);
  return visit_requests_;
}

std::string CloudFake::guestbook() const {
  std::lock_guard hold(mutex_);
  return guestbook_;
}

void CloudFake::act_then_stall(const std::string& method, const std::string& path,
                               std::chrono::milliseconds delay) {
  handle(method, path, [this, delay](const FakeRequest& r) {
    FakeResponse done = serve_own(r);
    done.delay = delay;
    return done;
  });
}

void CloudFake::act_then_answer(const std::string& method, const std::string& path,
                                FakeResponse response) {
  handle(method, path, [this, response](const FakeRequest& r) {
    serve_own(r);
    return response;
  });
}

void CloudFake::forget(const std::string& method, const std::string& path) {
  std::lock_guard hold(mutex_);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
}

CloudFake::Village* CloudFake::village(const std::string& id) {
  for (Village& v : villages_) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

CloudFake::Offer* CloudFake::find_offer(std::int64_t id) {
  for (Offer& o : offers_) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

std::optional<FakeResponse> CloudFake::serve_social(const FakeRequest& r) {
  std::vector<std::string> seg = segments(r.path);
  static const char* kSocial[] = {"friends", "trade", "village", "visits", "guestbook", "live"};
  if (seg.size() < 2 || seg[0] != "v1" ||
      std::find_if(std::begin(kSocial), std::end(kSocial),
                   [&](const char* s) { return seg[1] == s; }) == std::end(kSocial)) {
    return std::nullopt;
  }
  if (r.header("authorization") != "Bearer " + identity_.secret) {
    return json_reply(401, {{"error", "who are you"}});
  }
  if (r.header("content-type") != "application/json") {
    return json_reply(415, {{"error", "JSON only"}});
  }
  // The server under this stand-in does not read the body of a GET; its
  // length says what was sent.
  bool unread = r.method == "GET" && r.body.empty() && r.header("content-length") == "4";
  nlohmann::json body = unread ? nlohmann::json() : parsed(r.body);
  if (body.is_discarded()) return json_reply(400, {{"error", "that body is no JSON"}});
  auto ok = [] { return json_reply(200, nlohmann::json::object()); };
  auto no_friend = [] { return json_reply(404, {{"error", "no such friend"}}); };
  const std::string& m = r.method;
  std::size_t n = seg.size();

  if (seg[1] == "friends") {
    if (n == 2 && m == "GET") {
      nlohmann::json friends = nlohmann::json::array();
      for (const std::string& id : friends_) {
        Village* v = village(id);
        friends.push_back({{"id", id}, {"name", v ? v->name : ""}});
      }
      nlohmann::json offers = nlohmann::json::array();
      for (const Offer& o : offers_) {
        if (!o.done) offers.push_back(offer_json(o));
      }
      nlohmann::json reply = {{"friends", friends}, {"offers", offers}};
      if (share_url_) reply["share_url"] = *share_url_;
      return json_reply(200, reply);
    }
    if (n == 3 && seg[2] == "code" && m == "POST") {
      own_name_ = body.value("name", "");
      if (body.value("new", false)) own_code_ = "OWN-" + std::to_string(++codes_);
      return json_reply(200, {{"code", own_code_}});
    }
    if (n == 3 && seg[2] == "add" && m == "POST") {
      std::string code = body.value("code", "");
      for (const Village& v : villages_) {
        if (v.code == code) {
          if (std::find(friends_.begin(), friends_.end(), v.id) == friends_.end()) {
            friends_.push_back(v.id);
          }
          return json_reply(200, {{"id", v.id}, {"name", v.name}});
        }
      }
      return json_reply(404, {{"error", "no village has that code"}});
    }
    if (n < 3) return std::nullopt;
    const std::string& id = seg[2];
    auto mate = std::find(friends_.begin(), friends_.end(), id);
    if (mate == friends_.end()) return no_friend();
    Village* v = village(id);
    if (n == 3 && m == "DELETE") {
      friends_.erase(mate);
      for (Offer& o : offers_) {
        if (o.to == id && o.status == "open") o.status = o.mine ? "cancelled" : "withdrawn";
      }
      return ok();
    }
    if (n == 4 && seg[3] == "village" && m == "GET") {
      return json_reply(200, {{"village", v ? parsed(v->card) : nullptr},
                              {"guestbook", v ? parsed(v->guestbook) : nlohmann::json::array()}});
    }
    if (n == 4 && seg[3] == "visit" && m == "POST") return json_reply(200, {{"asked", true}});
    if (n == 4 && seg[3] == "guestbook" && m == "POST") {
      if (!body.contains("text") || !body["text"].is_string()) {
        return json_reply(400, {{"error", "say something"}});
      }
      if (v) {
        nlohmann::json notes = parsed(v->guestbook);
        notes.push_back({{"from", own_name_}, {"text", body["text"]}});
        v->guestbook = notes.dump();
      }
      return ok();
    }
    if (n == 4 && seg[3] == "live" && m == "POST") {
      return json_reply(200,
                        {{"online", v && v->online}, {"frame", v ? parsed(v->frame) : nullptr}});
    }
    return std::nullopt;
  }

  if (seg[1] == "trade" && n >= 3 && seg[2] == "offers") {
    if (n == 3 && m == "POST") {
      std::string to = body.value("to", "");
      if (std::find(friends_.begin(), friends_.end(), to) == friends_.end()) return no_friend();
      Offer o;
      o.id = next_offer_++;
      o.mine = true;
      o.to = to;
      o.give = body.value("give", nlohmann::json::object()).dump();
      o.want = body.value("want", nlohmann::json::object()).dump();
      if (body.contains("project") && body["project"].is_string()) o.project = body["project"];
      offers_.push_back(o);
      return json_reply(200, {{"id", o.id}});
    }
    auto id = n == 5 ? number_of(seg[3]) : std::nullopt;
    if (!id || m != "POST") return std::nullopt;
    Offer* o = find_offer(*id);
    if (!o || o->done) return json_reply(404, {{"error", "no such offer"}});
    const std::string& action = seg[4];
    bool open = o->status == "open";
    if (action == "accept" && !o->mine && open) {
      o->status = "accepted";
      return ok();
    }
    if (action == "decline" && !o->mine && open) {
      o->status = "declined";
      return ok();
    }
    if (action == "cancel" && o->mine && open) {
      o->status = "cancelled";
      return ok();
    }
    if (action == "done" && o->mine && !open) {
      o->done = true;
      return ok();
    }
    return json_reply(409, {{"error", "that offer is " + o->status}});
  }

  if (seg[1] == "village") {
    if (n == 2 && m == "POST") {
      card_ = body.dump();
      return ok();
    }
    if (n == 3 && seg[2] == "share" && m == "POST") {
      share_url_ = "https://dunmir.invalid/v/" + own_code_;
      return json_reply(200, {{"url", *share_url_}});
    }
    if (n == 3 && seg[2] == "share" && m == "DELETE") {
      share_url_.reset();
      return ok();
    }
    return std::nullopt;
  }

  if (seg[1] == "visits" || seg[1] == "guestbook") {
    std::string& list = seg[1] == "visits" ? visit_requests_ : guestbook_;
    if (n == 2 && m == "GET") {
      return json_reply(200, {{seg[1] == "visits" ? "requests" : "guestbook", parsed(list)}});
    }
    auto id = n == 4 ? number_of(seg[2]) : std::nullopt;
    if (!id || m != "POST" || (seg[3] != "approve" && seg[3] != "decline")) return std::nullopt;
    if (!answer_in(list, *id, seg[3] == "approve" ? "approved" : "declined")) {
      return json_reply(404, {{"error", "nothing to answer"}});
    }
    return ok();
  }

  if (seg[1] == "live" && n == 2 && m == "POST") {
    if (body.is_object() && body.contains("frame")) frames_.push_back(body["frame"].dump());
    return json_reply(200, {{"visitors", parsed(watchers_)}});
  }
  return std::nullopt;
}

}  // namespace vorlen::fakes
