// The dispatcher frame; see dispatch.h. The arms live in dispatch_*.cpp.
#include "core/rpc/dispatch.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "core/base/registered.h"
#include "core/base/shared_build.h"
#include "core/platform/memory.h"
#include "core/rpc/chat_ops.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/snapshot.h"

namespace vorlen::rpc {

namespace {

// The registered control services: written at start-up (and by tests),
// read by every call; copied out under the mutex so no call holds it.
constinit Registered<ControlServices> services;

}  // namespace

Error not_available() { return Error(std::string(kNotAvailable)); }

void set_control_services(ControlServices s) { services.set(std::move(s)); }

ControlServices control_services() { return services.get(); }

Result<Json> dispatch_rpc(const std::shared_ptr<CoreState>& state, Rpc request) {
  // The request's variant alone selects the arm; nothing happens before it.
  // Failures travel as errors; an exception from a library or a service is
  // turned into one here, so that nothing throws past the dispatcher.
  try {
    return std::visit(Arms{state}, request.value);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

namespace {

// The answers built once for all who ask at the same time.
SharedBuilds& shared_answers() {
  static SharedBuilds builds;
  return builds;
}

// The key under which callers share an answer, or none when each builds
// its own: the snapshot and the chat view, which every client asks for
// again and again and which grow with what the village has done. Keyed by
// the program state too, as tests run several side by side.
std::optional<std::string> shared_key(const CoreState& state, const Rpc& request) {
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&state));
  if (request.get_if<Rpc::Snapshot>()) return key + ":snapshot";
  if (const auto* chat = request.get_if<Rpc::Chat>()) {
    key += ":chat:" + std::to_string(chat->agent_id);
    if (chat->session_id) key += ":" + std::to_string(*chat->session_id);
    if (chat->before) key += ":before:" + std::to_string(*chat->before);
    return key;
  }
  return std::nullopt;
}

// The answer's text. The snapshot and the chat view are written straight to
// text, never as a JSON tree of their growing lists; they are always built
// under `shared_answers`, which turns an exception into the error.
Result<std::string> answer_text(const std::shared_ptr<CoreState>& state, Rpc request) {
  if (request.get_if<Rpc::Snapshot>()) return snapshot_text(VORLEN_TRY(build_snapshot(*state)));
  if (const auto* chat = request.get_if<Rpc::Chat>()) {
    if (auto text = chat_ops().chat_text) return text(state, *chat);
  }
  Json value = VORLEN_TRY(dispatch_rpc(state, std::move(request)));
  return json_text(value);
}

}  // namespace

Result<AnswerText> dispatch_rpc_text(const std::shared_ptr<CoreState>& state, Rpc request) {
  Result<AnswerText> answer = Error("not built");
  if (auto key = shared_key(*state, request)) {
    answer = shared_answers().run(*key, [&] { return answer_text(state, request); });
  } else {
    Result<std::string> text = answer_text(state, std::move(request));
    if (!text) return text.error();
    answer = AnswerText(std::make_shared<const std::string>(std::move(text).value()));
  }
  // What was built on the way to a long answer has been let go by now.
  if (answer) give_back_freed_memory((*answer)->size());
  return answer;
}

}  // namespace vorlen::rpc
