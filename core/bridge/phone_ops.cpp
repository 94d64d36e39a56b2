// The task of one request frame.
#include "core/bridge/phone_ops.h"

#include "core/backup/backup.h"
#include "core/backup/saves.h"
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
  // The `devices` event follows the answer (`handle_phone_op`): it ends
  // this very connection, which must carry the answer first.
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

// The push operations act on the connection's own device, whatever device
// the request names: a phone may not subscribe, unsubscribe or test another
// phone. Set on the read request, so that every form of it is covered.
void put_own_device(Rpc& request, const std::optional<db::Device>& device) {
  std::optional<std::int64_t> own;
  if (device) own = device->id;
  if (auto* r = request.get_if<Rpc::PushSubscribe>()) r->device_id = own;
  if (auto* r = request.get_if<Rpc::PushUnsubscribe>()) r->device_id = own;
  if (auto* r = request.get_if<Rpc::PushTest>()) r->device_id = own;
}

rpc::AnswerText as_text(const Json& value) {
  return std::make_shared<const std::string>(json_text(value));
}

// The answer to a load or a restore's staging is owed to its page across
// the program's clean stop: the stop waits until it has been written
// (stop_gate.h). Taken before the work runs, so that no stop falls between
// its end and its answer; the state lives as long as the hold.
struct OwedAnswer {
  std::shared_ptr<CoreState> core;
  StopGate::Hold hold;
};

Result<rpc::AnswerText> run(PhoneOpContext& ctx, Json& req, std::shared_ptr<const void>& owed) {
  // The bridge's own operations are named by an object's "op"; they are no
  // operations of the reader and reach nothing else.
  std::string op;
  if (req.is_object()) {
    auto it = req.find("op");
    if (it != req.end() && it->is_string()) op = it->get<std::string>();
  }
  PhoneHooks h = hooks.get();
  if (op == "passkey_register" || op == "passkey_options" || op == "step_up_options") {
    if (!h.face_id_op) return rpc::not_available();
    return as_text(VORLEN_TRY(h.face_id_op(*ctx.core, op, ctx.device, req)));
  }
  if (op == "unpair_self") return as_text(VORLEN_TRY(unpair_self(ctx)));
  if (op == "whoami") return as_text(VORLEN_TRY(whoami(ctx)));

  VORLEN_TRY(still_paired(ctx));
  if (!ctx.local && !h.policy) return Error(std::string(kNoPolicyText));

  // The Face ID proof travels beside the request, never into it. Only an
  // object can carry one; an array's approval cannot be confirmed.
  Json proof = nullptr;
  if (req.is_object()) {
    if (auto it = req.find("step_up"); it != req.end()) proof = std::move(*it);
    req.erase("step_up");
  }
  auto request = read_rpc(std::move(req));
  if (!request) return Error("bad request: " + request.error().message());

  // Rights are decided on the request as read: the operation and the fields
  // that will run, whichever form the phone sent them in.
  if (!ctx.local) {
    put_own_device(*request, ctx.device);
    PhoneVerdict v = h.policy(*ctx.core, *request);
    if (v.kind == PhoneVerdict::refuse) return Error(v.text);
    if (v.kind == PhoneVerdict::step_up) {
      if (!h.verify_step_up) return rpc::not_available();
      VORLEN_TRY(h.verify_step_up(*ctx.core, ctx.device, v.answer, proof));
    }
  }
  const bool loads = request->get_if<Rpc::Load>() != nullptr;
  if (loads || request->get_if<Rpc::RestoreBackup>() ||
      request->get_if<Rpc::CloudBackupRestore>()) {
    auto hold = ctx.core->stop_gate.enter(StopGate::Kind::answer);
    if (!hold) {
      return Error(std::string(loads ? backup::kStoppingNoLoad : backup::kStoppingNoRestore));
    }
    owed = std::make_shared<const OwedAnswer>(OwedAnswer{ctx.core, std::move(*hold)});
  }
  return rpc::dispatch_rpc_text(ctx.core, request.take());
}

}  // namespace

void set_phone_hooks(PhoneHooks h) { hooks.set(std::move(h)); }

void handle_phone_op(PhoneOpContext ctx) {
  Json id = nullptr;
  Json req = nullptr;
  bool pieces = false;
  if (ctx.frame.is_object()) {
    if (auto it = ctx.frame.find("id"); it != ctx.frame.end()) id = *it;
    if (auto it = ctx.frame.find("req"); it != ctx.frame.end()) req = *it;
    // Only a page that says it joins pieces gets them; any other value, or
    // none, keeps the answer one message.
    if (auto it = ctx.frame.find("pieces"); it != ctx.frame.end()) pieces = *it == true;
  }
  const bool unpairs_self =
      req.is_object() && req.contains("op") && req["op"] == "unpair_self" && ctx.device;
  std::shared_ptr<const void> owed;
  Result<rpc::AnswerText> answer = run(ctx, req, owed);
  // The answer's text goes out as it is, shared with whoever else asked
  // for the same: {"id": .., "ok": <answer>}.
  Frame frame = answer ? Frame("{\"id\":" + json_text(id) + ",\"ok\":", *answer, "}")
                       : Frame(phone::answer_err_frame(id, answer.error().render()));
  frame.pieces = pieces;
  frame.held = std::move(owed);
  // A closed queue means the connection has ended: the answer is dropped.
  (void)ctx.send(std::move(frame));
  if (answer && unpairs_self) {
    ctx.core->emit_event(rpc::devices_event());
  }
}

}  // namespace vorlen::bridge
