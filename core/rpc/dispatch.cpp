// The dispatcher frame; see dispatch.h. The arms live in dispatch_*.cpp.
#include "core/rpc/dispatch.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/base/registered.h"
#include "core/base/shared_build.h"
#include "core/platform/memory.h"
#include "core/rpc/chat_ops.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/snapshot.h"
#include "core/state/state.h"

namespace vorlen::rpc {

namespace {

// The registered control services: written at start-up (and by tests),
// read by every call; copied out under the mutex so no call holds it.
constinit Registered<ControlServices> services;

// The operations that add to one agent's chat, notes or cottage. An agent
// that has left keeps its row, so each of them would otherwise find it and
// store for it what no view shows again: an attachment, a new chat, notes,
// a cottage on the map. Its removal itself stays open to a retry; `say`,
// the merge and the queue answer a removed agent with texts of their own;
// its record, key, workspace and terminal stay reachable, as a merge keeps
// the absorbed agent's workspace and its chats may be kept.
template <class T>
constexpr bool kWorksOnALiveAgent = false;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::Attach> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::Attachments> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::PlaceCottage> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::TryAgain> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::UseAlternative> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::EditMessage> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::SetChatModel> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::NewChat> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::SetNotes> = true;
template <>
constexpr bool kWorksOnALiveAgent<Rpc::NewSession> = true;

// Refuses a request of those operations that names a removed agent. An id
// that names no agent, or a read that fails, is left to the arm, which
// answers it as it always has.
Status refuse_a_removed_agent(CoreState& state, const Rpc& request) {
  std::optional<std::int64_t> agent_id = std::visit(
      [](const auto& r) -> std::optional<std::int64_t> {
        if constexpr (kWorksOnALiveAgent<std::decay_t<decltype(r)>>) return r.agent_id;
        return std::nullopt;
      },
      request.value);
  if (!agent_id) return ok_status();
  auto removed = state.lock_db()->query_opt(
      "SELECT 1 FROM agents WHERE id=? AND removed_at IS NOT NULL", {*agent_id});
  if (removed.ok() && removed->has_value()) return Error("that agent has left the dunmir");
  return ok_status();
}

}  // namespace

Error not_available() { return Error(std::string(kNotAvailable)); }

void set_control_services(ControlServices s) { services.set(std::move(s)); }

ControlServices control_services() { return services.get(); }

Result<Json> dispatch_rpc(const std::shared_ptr<CoreState>& state, Rpc request) {
  // The request's variant alone selects the arm; only the check that its
  // agent still lives comes before it. Failures travel as errors; an
  // exception from a library or a service is turned into one here, so that
  // nothing throws past the dispatcher.
  try {
    VORLEN_TRY(refuse_a_removed_agent(*state, request));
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
