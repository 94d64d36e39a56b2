// The arms of the cloud registration, the background service, diagnostics and phone operations.
//
// Each arm whose subsystem is not built yet answers "not available yet";
// the issue that builds the subsystem replaces its arms here.
//
// The phone arms (devices, pairing, revoking, the Face ID setup window and
// push subscriptions) work on the devices table under the database lock,
// one short section each, and announce "devices" only after the change was
// stored. Sending is the push component's (`push_services.h`).
#include "core/base/registered.h"
#include "core/cloud/cloud.h"
#include "core/phone/device_view.h"
#include "core/phone/pairing.h"
#include "core/platform/service.h"
#include "core/rpc/diagnostics.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/events.h"
#include "core/rpc/push_services.h"
#include "core/rpc/value_builders.h"
#include "core/web/address.h"
#include "core/web/url.h"

namespace vorlen::rpc {

// The cloud service: registration and leaving.
Result<Json> Arms::operator()(Rpc::CloudRegister& r) const {
  return cloud::cloud_register(*state, r.invite, computer_name());
}
Result<Json> Arms::operator()(Rpc::CloudLeave&) const { return cloud::cloud_leave(*state); }

// The background service: a systemd user unit that this build reports on and
// removes but never installs.
Result<Json> Arms::operator()(Rpc::ServiceStatus&) const {
  return Json{{"inside", running_as_service()},
              {"installed", false},
              {"running", service_running()},
              {"supported", false}};
}
Result<Json> Arms::operator()(Rpc::ServiceInstall&) const {
  return Error(
      "the background service (a systemd user unit) isn't installed from Dunmir on this computer");
}
Result<Json> Arms::operator()(Rpc::ServiceUninstall&) const {
  // The service removing itself defers the removal, so that it can end first.
  bool inside = running_as_service();
  VORLEN_TRY(bootout_service(inside));
  return Json{{"stopping_this_process", inside}};
}

Result<Json> Arms::operator()(Rpc::Diagnostics&) const {
  std::string path = VORLEN_TRY(diagnostics_report(*state));
  return Json{{"path", path}};
}

// ---- Phones ----

namespace {

constinit Registered<PushServices> push_slot;

// An Apple device token: at least 32 hexadecimal digits, nothing else.
bool apple_token(const std::string& t) {
  if (t.size() < 32) return false;
  for (char c : t) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A browser's subscription endpoint must lead to the public internet: it
// comes from a phone, and the computer will post to it. Names are looked up
// (and every address checked) only when a notice is sent; here the host is
// refused by its name or its IP literal alone.
bool public_endpoint(const std::string& endpoint) {
  auto url = web::parse_url(endpoint);
  if (!url || url->scheme != "https" || url->host_kind == web::Url::HostKind::none) return false;
  if (auto ip = url->host_ip()) return web::is_public_ip(*ip);
  return !web::host_refused_by_name(url->host);
}

Result<std::optional<db::PushKeys>> read_subscription(const Json& s) {
  auto text = [](const Json& j, const char* key) -> std::optional<std::string> {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto token = text(s, "apns")) {
    if (!apple_token(*token)) return Error("that isn't an Apple device token");
    auto sandbox = s.find("sandbox");
    bool dev = sandbox != s.end() && sandbox->is_boolean() && sandbox->get<bool>();
    return std::optional<db::PushKeys>(
        db::PushKeys{(dev ? "apns-dev:" : "apns:") + *token, "", ""});
  }
  auto endpoint = text(s, "endpoint");
  if (!endpoint) return Error("subscription has no endpoint");
  if (!endpoint->starts_with("https://")) return Error("push endpoints must be https");
  if (!public_endpoint(*endpoint)) return Error("push endpoints must be on the public internet");
  Json keys = s.is_object() && s.contains("keys") ? s["keys"] : Json();
  auto p256dh = text(keys, "p256dh");
  if (!p256dh) return Error("subscription has no p256dh key");
  auto auth = text(keys, "auth");
  if (!auth) return Error("subscription has no auth secret");
  return std::optional<db::PushKeys>(db::PushKeys{*endpoint, *p256dh, *auth});
}

Json test_notice() {
  Json m = Json::object();
  m["title"] = "Dunmir";
  m["body"] = "Notifications work. Petitions will arrive here.";
  m["tag"] = "vorlen-test";
  m["url"] = "/?panel=petitions";
  return m;
}

}  // namespace

void set_push_services(PushServices s) { push_slot.set(std::move(s)); }

PushServices push_services() { return push_slot.get(); }

Result<Json> Arms::operator()(Rpc::Devices&) const {
  auto devices = VORLEN_TRY([&] {
    auto db = state->read_db();
    return db::list_devices(*db);
  }());
  Json out = Json::array();
  for (const db::Device& d : devices) out.push_back(to_value(phone::device_view(d)));
  return out;
}

Result<Json> Arms::operator()(Rpc::PairStart&) const {
  auto code = VORLEN_TRY([&] {
    auto db = state->lock_db();
    return phone::make_pairing_code(*db, /*face_id=*/true);
  }());
  Settings settings = current_settings(*state);
  auto link = phone::pair_link(settings.phone.public_url, code.display);
  Json out = Json::object();
  out["code"] = code.display;
  out["expires_at"] = code.expires_at;
  out["minutes"] = phone::kPairCodeSeconds / 60;
  out["url"] = link ? Json(*link) : Json(nullptr);
  return out;
}

Result<Json> Arms::operator()(Rpc::RevokeDevice& r) const {
  VORLEN_TRY([&] {
    auto db = state->lock_db();
    return db::revoke_device(*db, r.device_id);
  }());
  state->emit_event(devices_event());
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::PasskeyReset& r) const {
  VORLEN_TRY([&] {
    auto db = state->lock_db();
    return db::reopen_passkey_setup(*db, r.device_id);
  }());
  state->emit_event(devices_event());
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::PushKey&) const {
  auto public_key = push_services().public_key;
  if (!public_key) return not_available();
  std::string key = VORLEN_TRY(public_key(*state));
  Json out = Json::object();
  out["key"] = key;
  return out;
}

Result<Json> Arms::operator()(Rpc::PushSubscribe& r) const {
  if (!r.device_id) return Error("notifications are for paired phones; pair this browser first");
  auto keys = VORLEN_TRY(read_subscription(r.subscription));
  VORLEN_TRY([&] {
    auto db = state->lock_db();
    return db::set_device_push(*db, *r.device_id, keys);
  }());
  state->emit_event(devices_event());
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::PushUnsubscribe& r) const {
  if (!r.device_id) return Error("no device");
  VORLEN_TRY([&] {
    auto db = state->lock_db();
    return db::set_device_push(*db, *r.device_id, std::nullopt);
  }());
  state->emit_event(devices_event());
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::PushTest& r) const {
  auto subs = VORLEN_TRY([&] {
    auto db = state->lock_db();
    return db::push_subscriptions(*db);
  }());
  if (r.device_id) {
    std::erase_if(subs, [&](const db::PushSubscription& s) { return s.id != *r.device_id; });
  }
  if (subs.empty()) return Error("no phone has notifications turned on");
  auto send = push_services().send;
  if (!send) return not_available();
  std::uint64_t sent = VORLEN_TRY(send(*state, std::move(subs), test_notice()));
  Json out = Json::object();
  out["sent"] = sent;
  return out;
}

}  // namespace vorlen::rpc
