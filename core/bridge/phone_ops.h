// One request frame of a signed-in WebSocket connection, from its arrival to
// its one answer frame {"id", "ok"} or {"id", "err"}.
//
// The bridge answers `whoami` and `unpair_self` itself, checks that a paired
// connection's device is still paired (a phone revoked from the computer
// while connected runs nothing more), takes the Face ID proof out of the
// request and reads the request as `Rpc`. For a connection that is not local
// it then puts the connection's own device into the push operations and asks
// the phone policy about the request as read, so that the rights of a phone
// hold whatever form the request came in. Then the one dispatcher runs it,
// exactly as the desktop's `rpc` command does. The policy and the Face ID operations belong to
// their own components, which install themselves here; until a policy is installed, a connection
// that is not local runs nothing but the bridge's own operations, so that a phone never reaches an
// operation reserved for the computer by default.
//
// Threads: `handle_phone_op` blocks (dispatcher, database); the bridge runs
// it on its blocking pool, one call per frame, never cancelled.
#pragma once

#include <cstddef>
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

// One outgoing message: `head`, then `body` when there is one, then `tail`.
// The body is an answer that other connections may be sending at the same
// time (a long chat view): it is shared, never copied into each message.
struct Frame {
  Frame(std::string text) : head(std::move(text)) {}  // NOLINT: a whole text is a frame
  Frame(std::string head, std::shared_ptr<const std::string> body, std::string tail)
      : head(std::move(head)), body(std::move(body)), tail(std::move(tail)) {}
  std::size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
  // The whole message as one text (a copy, for tests and logs).
  std::string text() const { return head + (body ? *body : std::string()) + tail; }

  std::string head;
  std::shared_ptr<const std::string> body;
  std::string tail;
  // The answer to a request whose page joins a large message sent in pieces
  // (it said so with "pieces": true); from then on the connection's events
  // may go in pieces too (see pieces.h).
  bool pieces = false;
  // A keep-alive: it carries nothing but the computer's being there, so it
  // goes at the next gap, between two pieces of a message if need be.
  bool keep_alive = false;
  // Kept while the frame waits to be written and let go with it: the
  // answer to a load holds the program's clean stop (core/state/stop_gate.h)
  // until it has gone to the page, or was dropped with its connection.
  std::shared_ptr<const void> held;
};

// A sending handle of a connection's outgoing queue: false once the queue is
// closed (the connection ended or fell too far behind); the frame is dropped.
using FrameSink = std::function<bool(Frame frame)>;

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
  // Decides a request of a connection that is not local, as read.
  std::function<PhoneVerdict(CoreState&, const Rpc& request)> policy;
  // "passkey_options", "passkey_register" and "step_up_options".
  std::function<Result<Json>(CoreState&, std::string_view op, const std::optional<db::Device>&,
                             const Json& req)>
      face_id_op;
  // Checks the Face ID proof of a guarded approval: the request's "step_up"
  // (null when it sent none).
  std::function<Status(CoreState&, const std::optional<db::Device>&, const AnswerRequest& purpose,
                       const Json& proof)>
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
