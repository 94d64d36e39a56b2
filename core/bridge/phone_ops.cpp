// The task of one request frame.
#include "core/bridge/phone_ops.h"

#include "core/base/registered.h"
#include "core/phone/device_view.h"
#include "core/phone/signin.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/events.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"

namespace vorlen::bridge {
namespace {

constinit Registered<PhoneHooks> hooks;

Json device_id_value(const std::optional<db::Device>& device) {
  return device ? Json(device->id) : Json(nullptr);
}

Result<Json> whoami(const PhoneOpContext& ctx) {
  Json device = nullptr;
  if (ctx.device) {
    auto found = [&] {
      auto db = ctx.core->read_db();
      return db::device_by_id(*db, ctx.device->id);
    }();
    if (found && *found) device = Json::parse(json_text(phone::device_view(**found)));
  }
  Json out = Json::object();
  out["local"] = ctx.local;
  out["device"] = device;
  return out;
}

// A failed revoke is the answer: the phone would otherwise forget a token
// that still works. Revoking an already revoked device changes nothing and
// answers ok, so a repeated unpair is no error.
Result<Json> unpair_self(const PhoneOpContext& ctx) {
  if (!ctx.device) return Error(std::string(kNoDeviceText));
  VORLEN_TRY([&] {
    auto db = ctx.core->lock_db();
    return db::revoke_device(*db, ctx.device->id);
  }());
  ctx.core->emit_event(rpc::devices_event());
  return Json::object();
}

// A paired connection's device as it stands now: a phone revoked from the
// computer keeps its socket open, but runs nothing more on it.
Status still_paired(const PhoneOpContext& ctx) {
  if (!ctx.device) return ok_status();
  auto found = VORLEN_TRY([&] {
    auto db = ctx.core->read_db();
    return db::device_by_id(*db, ctx.device->id);
  }());
  if (!found) return Error(std::string(phone::kNotPairedText));
  return ok_status();
}

Result<Json> run(PhoneOpContext& ctx, Json& req) {
  std::string op;
  if (req.is_object()) {
    auto it = req.find("op");
    if (it != req.end() && it->is_string()) op = it->get<std::string>();
  }
  if (!ctx.local && op.size() >= 5 && op.starts_with("push_") && op != "push_key") {
    req["device_id"] = device_id_value(ctx.device);
  }
  PhoneHooks h = hooks.get();
  if (op == "passkey_register" || op == "passkey_options" || op == "step_up_options") {
    if (!h.face_id_op) return rpc::not_available();
    return h.face_id_op(*ctx.core, op, ctx.device, req);
  }
  if (op == "unpair_self") return unpair_self(ctx);
  if (op == "whoami") return whoami(ctx);

  VORLEN_TRY(still_paired(ctx));
  if (!ctx.local) {
    if (!h.policy) return Error(std::string(kNoPolicyText));
    PhoneVerdict v = h.policy(*ctx.core, req);
    if (v.kind == PhoneVerdict::refuse) return Error(v.text);
    if (v.kind == PhoneVerdict::step_up) {
      if (!h.verify_step_up) return rpc::not_available();
      VORLEN_TRY(h.verify_step_up(*ctx.core, ctx.device, v.answer, req));
    }
  }
  if (req.is_object()) req.erase("step_up");
  auto request = read_rpc(std::move(req));
  if (!request) return Error("bad request: " + request.error().message());
  return rpc::dispatch_rpc(ctx.core, request.take());
}

}  // namespace

void set_phone_hooks(PhoneHooks h) { hooks.set(std::move(h)); }

void handle_phone_op(PhoneOpContext ctx) {
  Json id = nullptr;
  Json req = nullptr;
  if (ctx.frame.is_object()) {
    if (auto it = ctx.frame.find("id"); it != ctx.frame.end()) id = *it;
    if (auto it = ctx.frame.find("req"); it != ctx.frame.end()) req = *it;
  }
  Result<Json> answer = run(ctx, req);
  std::string frame = answer ? phone::answer_ok_frame(id, *answer)
                             : phone::answer_err_frame(id, answer.error().render());
  // A closed queue means the connection has ended: the answer is dropped.
  (void)ctx.send(std::move(frame));
}

}  // namespace vorlen::bridge
