// The sign-in decision and the frames of the phone WebSocket.
#include "core/phone/signin.h"

#include <algorithm>

#include "core/phone/device_view.h"
#include "core/phone/pairing.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

namespace vorlen::phone {

WrongCodeLog::WrongCodeLog(SteadyClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool WrongCodeLog::pairing_paused(std::string_view source) {
  auto now = clock_();
  std::lock_guard<std::mutex> l(m_);
  while (!failures_.empty() && now - failures_.front().at > kWrongCodeWindow) {
    failures_.pop_front();
  }
  if (failures_.size() >= kWrongCodeLimitAll) return true;
  auto of_source = std::count_if(failures_.begin(), failures_.end(),
                                 [&](const Failure& f) { return f.source == source; });
  return static_cast<std::size_t>(of_source) >= kWrongCodeLimit;
}

void WrongCodeLog::record_wrong_code(std::string_view source) {
  auto now = clock_();
  std::lock_guard<std::mutex> l(m_);
  failures_.push_back(Failure{now, std::string(source)});
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

namespace {

SignIn refused(std::string reason) {
  SignIn s;
  s.reason = std::move(reason);
  return s;
}

SignIn accepted(std::optional<db::Device> device, std::optional<std::string> token) {
  SignIn s;
  s.accepted = true;
  s.device = std::move(device);
  s.token = std::move(token);
  return s;
}

const Json* text_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

SignIn sign_in(CoreState& core, const std::optional<std::string>& passcode, WrongCodeLog& log,
               std::string_view first_message, std::string_view source) {
  Json frame = try_parse_json(first_message).value_or(Json(nullptr));
  Json auth = nullptr;
  if (frame.is_object()) {
    auto it = frame.find("auth");
    if (it != frame.end()) auth = *it;
  }

  if (const Json* token = text_member(auth, "token")) {
    Result<std::optional<db::Device>> found = [&] {
      auto db = core.lock_db();
      return device_for_token(*db, token->get_ref<const std::string&>());
    }();
    if (!found) return refused(found.error().message());
    if (!*found) return refused(std::string(kNotPairedText));
    return accepted(std::move(**found), std::nullopt);
  }

  if (log.pairing_paused(source)) return refused(std::string(kPausedText));

  if (const Json* code = text_member(auth, "pair")) {
    const Json* name = text_member(auth, "name");
    Result<Paired> paired = [&] {
      auto db = core.lock_db();
      return pair_phone(*db, code->get_ref<const std::string&>(),
                        name ? name->get_ref<const std::string&>() : kDefaultDeviceName);
    }();
    if (!paired) {
      log.record_wrong_code(source);
      return refused(paired.error().message());
    }
    core.emit_event(rpc::devices_event());
    return accepted(std::move(paired->device), std::move(paired->token));
  }

  std::optional<std::string> offered;
  if (const Json* p = text_member(auth, "passcode")) {
    offered = p->get<std::string>();
  } else if (auth.is_string()) {
    offered = auth.get<std::string>();
  }
  if (passcode && offered && same_secret(*passcode, *offered))
    return accepted(std::nullopt, std::nullopt);
  log.record_wrong_code(source);
  return refused(std::string(kNotSignedInText));
}

std::string required_frame(bool passcode) {
  OrderedJson f = OrderedJson::object();
  f["auth"] = "required";
  f["passcode"] = passcode;
  return json_text(f);
}

std::string local_accepted_frame() {
  OrderedJson f = OrderedJson::object();
  f["auth"] = "ok";
  f["local"] = true;
  return json_text(f);
}

std::string accepted_frame(const SignIn& s) {
  OrderedJson f = OrderedJson::object();
  f["auth"] = "ok";
  f["local"] = false;
  f["device"] = s.device ? device_view(*s.device) : OrderedJson(nullptr);
  f["token"] = s.token ? OrderedJson(*s.token) : OrderedJson(nullptr);
  return json_text(f);
}

std::string denied_frame(std::string_view reason) {
  OrderedJson f = OrderedJson::object();
  f["auth"] = "denied";
  f["reason"] = std::string(reason);
  return json_text(f);
}

std::string ping_frame(std::uint64_t n) {
  OrderedJson f = OrderedJson::object();
  f["ping"] = n;
  return json_text(f);
}

// Written by hand around the compact texts, so that a large result is not
// copied into a second JSON tree first.
std::string answer_ok_frame(const Json& id, const Json& value) {
  std::string out = "{\"id\":";
  out += json_text(id);
  out += ",\"ok\":";
  out += json_text(value);
  out += "}";
  return out;
}

std::string answer_err_frame(const Json& id, std::string_view error) {
  std::string out = "{\"id\":";
  out += json_text(id);
  out += ",\"err\":";
  out += json_text(Json(std::string(error)));
  out += "}";
  return out;
}

}  // namespace vorlen::phone
