// One request frame of a signed-in WebSocket connection, from its arrival to
// its one answer frame {"id", "ok"} or {"id", "err"}.
//
// The bridge answers `whoami` and `unpair_self` itself, puts the
// connection's own device into the push operations, checks that a paired
// connection's device is still paired (a phone revoked from the computer
// while connected runs nothing more), asks the phone policy about every
// request of a connection that is not local, strips the Face ID proof, reads
// the request as `Rpc` and runs the one dispatcher, exactly as the desktop's
// `rpc` command does. The policy and the Face ID operations belong to their
// own components, which install themselves here; until a policy is
// installed, a connection that is not local runs nothing but the bridge's
// own operations, so that a phone never reaches an operation reserved for
// the computer by default.
//
// Threads: `handle_phone_op` blocks (dispatcher, database); the bridge runs
// it on its blocking pool, one call per frame, never cancelled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/devices.h"
#include "core/phone/policy.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::bridge {

// A sending handle of a connection's outgoing queue: false once the queue is
// closed (the connection ended or fell too far behind); the frame is dropped.
using FrameSink = std::function<bool(std::string frame)>;

struct PhoneOpContext {
  Json frame;
  std::shared_ptr<CoreState> core;
  bool local = false;
  std::optional<db::Device> device;  // none: local, or a passcode sign-in
  FrameSink send;
};

using phone::AnswerRequest;
using phone::PhoneVerdict;

struct PhoneHooks {
  // Decides a request of a connection that is not local.
  std::function<PhoneVerdict(CoreState&, const Json& req)> policy;
  // "passkey_options", "passkey_register" and "step_up_options".
  std::function<Result<Json>(CoreState&, std::string_view op, const std::optional<db::Device>&,
                             const Json& req)>
      face_id_op;
  // Checks the Face ID proof of a guarded approval.
  std::function<Status(CoreState&, const std::optional<db::Device>&,
                       const AnswerRequest& purpose, const Json& req)>
      verify_step_up;
};
// Installs the hooks (all at once; an empty member removes that one).
void set_phone_hooks(PhoneHooks hooks);

inline constexpr std::string_view kNoDeviceText = "this connection isn't a paired device";
inline constexpr std::string_view kNoPolicyText =
    "operations from phones are not available yet; use Dunmir on this computer";

// Handles one frame and sends its answer through `ctx.send`.
void handle_phone_op(PhoneOpContext ctx);

}  // namespace vorlen::bridge
