// Sending push notifications; see send.h.
#include "core/push/send.h"

#include <cstdio>
#include <variant>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/p256.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/http/bounded.h"
#include "core/http/http.h"
#include "core/phone/pairing.h"
#include "core/push/push_key.h"
#include "core/push/webpush.h"
#include "core/rpc/events.h"
#include "core/rpc/push_services.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/web/client.h"
#include "core/work/petitions.h"

namespace vorlen::push {

namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "[push] %s\n", line.c_str()); }

// Clears the registration a push was sent to, unless the phone handed over
// another since (or the device id now names another phone).
void clear_device(CoreState& state, const db::PushSubscription& sent_to) {
  bool cleared = false;
  {
    auto db = state.lock_db();
    // A store error leaves the registration; the next send tries again.
    cleared = db::clear_device_push(*db, sent_to.id, sent_to.push_endpoint).value_or(false);
  }
  if (cleared) state.emit_event(rpc::devices_event());
}

std::string strip_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The refusal's text, short and on one line: control characters dropped,
// cut to a few hundred characters.
std::string reply_excerpt(const std::string& body) {
  std::string out;
  for (unsigned char c : body) {
    if (c < 0x20 || c == 0x7f) continue;
    out.push_back(static_cast<char>(c));
  }
  return clip_chars(valid_utf8(out), kReplyChars);
}

struct Relay {
  std::uint64_t count = 0;
  std::optional<Error> error;
};

Relay relay_step(CoreState& state, const std::vector<db::PushSubscription>& apple,
                 const Json& message) {
  Relay out;
  auto attempt = [&]() -> Result<std::uint64_t> {
    Settings s = current_settings(state);
    if (s.cloud.tunnel_token.empty()) return Error(std::string(kNoAddressText));
    Json targets = Json::array();
    for (const auto& sub : apple) {
      std::string_view e = sub.push_endpoint;
      if (e.starts_with("apns-dev:")) {
        targets.push_back({{"sandbox", true}, {"token", std::string(e.substr(9))}});
        continue;
      }
      while (e.starts_with("apns:")) e.remove_prefix(5);
      targets.push_back({{"sandbox", false}, {"token", std::string(e)}});
    }
    Json body = Json::object();
    body["to"] = targets;
    for (const char* key : {"title", "body", "url", "tag", "group"}) {
      auto it = message.is_object() ? message.find(key) : message.end();
      body[key] = message.is_object() && it != message.end() ? *it : Json(nullptr);
    }
    std::string base = s.cloud.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/v1/push";
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + s.cloud.secret}};
    req.body = body.dump();
    req.timeout = kRelayTimeout;
    if (!state.http_client) return Error("no HTTP client in this run");
    // The relay answers with a count and the tokens it found gone, never
    // more tokens than it was sent, so its reply is read up to a bound set
    // from this request.
    const std::size_t bound = kRelayReplyBase + req.body.size();
    auto reply = VORLEN_TRY(send_bounded(*state.http_client, std::move(req), bound));
    if (reply.cut) return Error("push relay: its reply was too long to read");
    Json answer = try_parse_json(reply.body).value_or(Json());
    if (reply.status < 200 || reply.status > 299) {
      auto e = answer.is_object() ? answer.find("error") : answer.end();
      bool text = answer.is_object() && e != answer.end() && e->is_string();
      // The relay's words reach the person's page and standard error: one
      // line, so that they can't pass for lines of the program's own.
      return Error("push relay: " +
                   (text ? echo_text(e->get_ref<const std::string&>()) : std::string("refused")));
    }
    // A token listed as gone clears the registration that holds exactly it;
    // each registration at most once.
    std::vector<bool> cleared(apple.size(), false);
    auto gone = answer.is_object() ? answer.find("gone") : answer.end();
    if (answer.is_object() && gone != answer.end() && gone->is_array()) {
      for (const Json& token : *gone) {
        if (!token.is_string() || token.get_ref<const std::string&>().empty()) continue;
        for (std::size_t i = 0; i < apple.size(); ++i) {
          if (cleared[i] || targets[i]["token"] != token) continue;
          cleared[i] = true;
          clear_device(state, apple[i]);
          break;
        }
      }
    }
    auto sent = answer.is_object() ? answer.find("sent") : answer.end();
    std::uint64_t count = 0;
    if (answer.is_object() && sent != answer.end() && sent->is_number_unsigned()) {
      count = sent->get<std::uint64_t>();
    } else if (answer.is_object() && sent != answer.end() && sent->is_number_integer() &&
               sent->get<std::int64_t>() >= 0) {
      count = static_cast<std::uint64_t>(sent->get<std::int64_t>());
    }
    // The relay cannot have reached more devices than it was given.
    return std::min<std::uint64_t>(count, apple.size());
  };
  auto r = attempt();
  if (r) {
    out.count = *r;
  } else {
    log_line("iPhone app: " + r.error().render());
    out.error = r.error();
  }
  return out;
}

// One Web Push delivery: true when reached; false when the subscription is
// gone (cleared); an error otherwise.
Result<bool> deliver(CoreState& state, const std::string& key, const std::string& subject,
                     const db::PushSubscription& sub, const std::string& payload) {
  auto p256dh = base64url_decode(strip_padding(sub.push_p256dh));
  if (!p256dh) return Error::wrap("p256dh", Error("not unpadded base64url"));
  auto auth = base64url_decode(strip_padding(sub.push_auth));
  if (!auth) return Error::wrap("auth", Error("not unpadded base64url"));
  std::string ephemeral = VORLEN_TRY(phone::os_random(p256::kScalarBytes));
  if (!p256::valid_scalar(ephemeral)) return Error("bad random key");
  std::string salt = VORLEN_TRY(phone::os_random(16));
  std::string body = VORLEN_TRY(encrypt_push_payload(payload, *p256dh, *auth, ephemeral, salt));
  std::string authorization = VORLEN_TRY(vapid_jwt(key, sub.push_endpoint, subject, now_seconds()));

  // The endpoint came from a phone: only the public internet, checked.
  auto url = web::parse_url(sub.push_endpoint);
  if (!url || url->scheme != "https") return Error("push endpoints must be https");
  auto client = web::web_client();
  web::Deadline deadline = std::chrono::steady_clock::now() + kWebPushTimeout;
  CancelToken never;
  auto checked = client->checked_destination(*url, deadline, never);
  if (auto* refusal = std::get_if<web::Refusal>(&checked)) {
    if (refusal->kind == web::Refusal::Kind::unresolved) {
      return Error::wrap("couldn't find " + url->host, Error(refusal->reason));
    }
    return Error("push endpoints must be on the public internet");
  }
  web::WebPost post;
  post.headers = {{"TTL", "86400"},
                  {"Urgency", "high"},
                  {"Content-Encoding", "aes128gcm"},
                  {"Content-Type", "application/octet-stream"},
                  {"Authorization", authorization}};
  post.body = std::move(body);
  auto reply =
      VORLEN_TRY(client->post(*url, std::get<web::Destination>(checked), post, deadline, never));
  if (reply.status >= 200 && reply.status <= 299) return true;
  if (reply.status == 404 || reply.status == 410) {
    clear_device(state, sub);
    return false;
  }
  return Error("push service said " + std::to_string(reply.status) + ": " +
               reply_excerpt(reply.body));
}

}  // namespace

bool is_apple_endpoint(std::string_view endpoint) { return endpoint.starts_with("apns"); }

Result<std::uint64_t> send_push(CoreState& state, std::vector<db::PushSubscription> devices,
                                const Json& message) {
  std::vector<db::PushSubscription> apple, web_push;
  for (auto& d : devices) (is_apple_endpoint(d.push_endpoint) ? apple : web_push).push_back(d);

  Relay relay;
  if (!apple.empty()) relay = relay_step(state, apple, message);

  std::uint64_t reached = 0;
  std::optional<Error> last;
  if (!web_push.empty()) {
    std::string key = VORLEN_TRY(load_push_key(state.paths.root / kPushKeyFile));
    std::string address = current_settings(state).phone.public_url;
    std::string subject = address.starts_with("https://") ? address : std::string(kContact);
    std::string payload = message.dump();
    for (const auto& sub : web_push) {
      auto r = deliver(state, key, subject, sub, payload);
      if (!r) {
        log_line("device " + std::to_string(sub.id) + ": " + r.error().render());
        last = r.error();
      } else if (*r) {
        ++reached;
      }
    }
  }
  std::uint64_t count = relay.count + reached;
  if (count == 0) {
    if (last) return *last;
    if (relay.error) return *relay.error;
  }
  return count;
}

void install_push() {
  rpc::PushServices services;
  services.public_key = [](CoreState& state) -> Result<std::string> {
    std::string key = VORLEN_TRY(load_push_key(state.paths.root / kPushKeyFile));
    return push_public_key(key);
  };
  services.send = [](CoreState& state, std::vector<db::PushSubscription> devices,
                     const Json& message) { return send_push(state, std::move(devices), message); };
  rpc::set_push_services(std::move(services));
  work::set_push_sender([](const std::shared_ptr<CoreState>& state,
                           const std::vector<db::PushSubscription>& devices,
                           const work::PhoneNotice& notice) {
    // The outcome is in the "[push] " lines; a petition never waits for it.
    (void)send_push(*state, devices, notice.to_json());
  });
}

}  // namespace vorlen::push
