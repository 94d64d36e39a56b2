// The Face ID operations; see face_id.h.
#include "core/passkey/face_id.h"

#include "core/base/base64.h"
#include "core/db/petitions.h"
#include "core/passkey/passkey_internal.h"
#include "core/passkey/webauthn.h"
#include "core/phone/device_view.h"
#include "core/phone/policy.h"
#include "core/phone/signin.h"
#include "core/rpc/events.h"
#include "core/rpc/views_json.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::passkey {

namespace {

// The connection's device as it stands in the store now.
Result<db::Device> device_of_connection(CoreState& core, const Device& device) {
  if (!device) return fail(kNoDeviceText);
  auto found = [&] {
    auto db = core.lock_db();
    return db::device_by_id(*db, device->id);
  }();
  if (!found) return Error(found.error().render());
  if (!*found) return fail(phone::kNotPairedText);
  return std::move(**found);
}

Result<RelyingParty> face_id_relying_party(CoreState& core) {
  return check_phone_address(current_settings(core).phone.public_url);
}

Result<std::optional<db::StoredPasskey>> stored_key(CoreState& core, std::int64_t id) {
  auto db = core.lock_db();
  return db::device_passkey(*db, id);
}

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

Json options(std::string challenge) {
  Json o = Json::object();
  o["challenge"] = std::move(challenge);
  o["timeout_ms"] = kOptionsTimeoutMs;
  return o;
}

}  // namespace

Result<Json> passkey_options(ConfirmationStore& store, CoreState& core, const Device& device,
                             const Json& request, std::int64_t now) {
  db::Device d = VORLEN_TRY(device_of_connection(core, device));
  if (d.passkey) return fail("this phone already has Face ID set up");
  if (!d.passkey_setup) return fail(kSetupClosedText);
  const Json* app = member(request, "app");
  if (app && *app == Json(true)) {
    Json o = options(VORLEN_TRY(make_confirmation(store, d.id, std::nullopt, now)));
    o["app"] = true;
    return o;
  }
  RelyingParty rp = VORLEN_TRY(face_id_relying_party(core));
  Json o = options(VORLEN_TRY(make_confirmation(store, d.id, std::nullopt, now)));
  o["rp_id"] = rp.rp_id;
  o["user_id"] = base64url_encode("vorlen-device-" + std::to_string(d.id));
  o["user_name"] = d.name;
  return o;
}

Result<Json> passkey_register(ConfirmationStore& store, CoreState& core, const Device& device,
                              const Json& request, std::int64_t now) {
  db::Device d = VORLEN_TRY(device_of_connection(core, device));
  db::StoredPasskey key;
  if (const Json* app_key = member(request, "app_key")) {
    auto reg = read_app_key_registration(*app_key);
    if (!reg) return fail("that isn't a Face ID setup from the app");
    key = VORLEN_TRY(register_passkey(store, d.id, *reg, now));
  } else {
    const Json* credential = member(request, "credential");
    auto reg = credential ? read_registration(*credential) : std::nullopt;
    if (!reg) return fail("that isn't a passkey registration");
    RelyingParty rp = VORLEN_TRY(face_id_relying_party(core));
    key = VORLEN_TRY(register_webauthn(store, rp, d.id, *reg, now));
  }
  bool saved = VORLEN_TRY([&] {
    auto db = core.lock_db();
    return db::save_device_passkey(*db, d.id, key, now);
  }());
  if (!saved) return fail(kSetupClosedText);
  core.emit_event(rpc::devices_event());
  auto fresh = [&] {
    auto db = core.lock_db();
    return db::device_by_id(*db, d.id);
  }();
  if (!fresh) return Error(fresh.error().render());
  Json out = Json::object();
  out["device"] = *fresh ? rpc::to_value(phone::device_view(**fresh)) : Json(nullptr);
  return out;
}

Result<Json> step_up_options(ConfirmationStore& store, CoreState& core, const Device& device,
                             const Json& request, std::int64_t now) {
  db::Device d = VORLEN_TRY(device_of_connection(core, device));
  auto purpose = phone::read_answer_request(request);
  if (!purpose) return fail("which petition, and what answer?");
  auto petition = [&] {
    auto db = core.lock_db();
    return db::petition_by_id(*db, purpose->petition_id);
  }();
  if (!petition) return fail("no such petition");
  if (petition->status != "open") return fail("that petition is already settled");
  if (purpose->action != "approve" || !phone::is_guarded_kind(petition->kind)) {
    return fail("this answer doesn't need Face ID");
  }
  auto key = VORLEN_TRY(stored_key(core, d.id));
  if (!key) return fail(kSetUpFirstText);
  if (key->passkey_rp == kAppRelyingParty) {
    Json o = options(VORLEN_TRY(make_confirmation(store, d.id, *purpose, now)));
    o["app"] = true;
    return o;
  }
  RelyingParty rp = VORLEN_TRY(face_id_relying_party(core));
  Json o = options(VORLEN_TRY(make_confirmation(store, d.id, *purpose, now)));
  o["rp_id"] = rp.rp_id;
  o["credential_id"] = key->passkey_id;
  return o;
}

Status verify_step_up(ConfirmationStore& store, CoreState& core, const Device& device,
                      const ConfirmationPurpose& purpose, const Json& proof, std::int64_t now) {
  auto d = device_of_connection(core, device);
  if (!d) {
    return Error("this can be approved from the computer, or from a paired phone with Face ID (" +
                 d.error().render() + ")");
  }
  auto key = VORLEN_TRY(stored_key(core, d->id));
  if (!key) return fail(kSetUpFirstText);
  if (proof.is_null()) return fail("confirm this with Face ID");
  if (key->passkey_rp == kAppRelyingParty) {
    auto a = read_app_key_assertion(proof);
    if (!a) return fail("that isn't a Face ID confirmation");
    return confirm_with_app_key(store, d->id, purpose, *key, *a, now);
  }
  auto a = read_assertion(proof);
  if (!a) return fail("that isn't a Face ID confirmation");
  RelyingParty rp = VORLEN_TRY(face_id_relying_party(core));
  std::uint32_t counter =
      VORLEN_TRY(confirm_with_webauthn(store, rp, d->id, purpose, *key, *a, now));
  bool stored = VORLEN_TRY([&] {
    auto db = core.lock_db();
    return db::advance_passkey_count(*db, d->id, key->passkey_id, key->passkey_count, counter);
  }());
  if (!stored) return fail("this passkey's counter went backwards; it may have been cloned");
  return ok_status();
}

Result<Json> face_id_op(ConfirmationStore& store, CoreState& core, std::string_view op,
                        const Device& device, const Json& request, std::int64_t now) {
  if (op == "passkey_options") return passkey_options(store, core, device, request, now);
  if (op == "passkey_register") return passkey_register(store, core, device, request, now);
  if (op == "step_up_options") return step_up_options(store, core, device, request, now);
  return Error("unknown Face ID operation");
}

}  // namespace vorlen::passkey
