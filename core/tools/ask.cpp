// The bodies of `ask` and `send` (ask.h, bodies.h).
//
// Both run the same checks in the same order, the first refusal ending the
// call; they differ only in the answer channel and the wait. A `send` is
// kept in the store until its turn takes it (core/agents/pending.h); an
// `ask` is not, as nobody waits for its answer after a stop, but an answer
// given is kept for the asking call with the answering reply
// (core/agents/call_results.h). The database lock is taken for the
// look-ups, the road trip and the traffic count, and never held while the
// ask waits.
#include "core/tools/ask.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "core/agents/call_results.h"
#include "core/agents/pending.h"
#include "core/base/recv.h"
#include "core/base/text.h"
#include "core/db/roads.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/tools/bodies.h"
#include "core/tools/marks.h"
#include "core/tools/road_trip.h"
#include "core/tools/tools_internal.h"

namespace vorlen::tools {

namespace {

std::atomic<std::chrono::steady_clock::duration::rep> g_ask_wait{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAskWait).count()};

// An ask's place among the waits of the run, from its checks to the end of
// its wait. Made only when the asked agent is not, directly or through the
// asks it waits on, itself waiting on the asker: the two would otherwise wait
// on each other until both ran out of time. The check and the entry are one
// step, so two agents asking each other at the same moment cannot both pass.
class AskWait {
 public:
  AskWait() = default;
  AskWait(AskWait&& o) noexcept
      : core_(std::exchange(o.core_, nullptr)), from_(o.from_), to_(o.to_) {}
  AskWait& operator=(AskWait&& o) noexcept {
    if (this != &o) {
      leave();
      core_ = std::exchange(o.core_, nullptr);
      from_ = o.from_;
      to_ = o.to_;
    }
    return *this;
  }
  ~AskWait() { leave(); }

  // None when `to` waits on `from` already.
  static std::optional<AskWait> enter(CoreState& core, std::int64_t from, std::int64_t to) {
    auto waits = core.ask_waits.lock();
    std::set<std::int64_t> seen{to};
    std::vector<std::int64_t> next{to};
    while (!next.empty()) {
      std::int64_t at = next.back();
      next.pop_back();
      auto [lo, hi] = waits->equal_range(at);
      for (auto it = lo; it != hi; ++it) {
        if (it->second == from) return std::nullopt;
        if (seen.insert(it->second).second) next.push_back(it->second);
      }
    }
    waits->emplace(from, to);
    AskWait w;
    w.core_ = &core;
    w.from_ = from;
    w.to_ = to;
    return w;
  }

 private:
  void leave() {
    if (!core_) return;
    auto waits = core_->ask_waits.lock();
    auto [lo, hi] = waits->equal_range(from_);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == to_) {
        waits->erase(it);
        break;
      }
    }
    core_ = nullptr;
  }
  CoreState* core_ = nullptr;
  std::int64_t from_ = 0, to_ = 0;
};

// The other agent of an errand once every check before delivery passed.
struct Addressee {
  db::Agent agent;
  std::optional<std::string> model;  // the errand's model, when one is allowed
  AskWait wait;                      // an ask's entry among the waits
};

std::string asking_back(const db::Agent& other) {
  return "@" + other.slug + " is already waiting on you; answer them instead of asking back";
}

ToolOutput delivered(std::string content, bool is_error, const std::string& slug) {
  return ToolOutput{std::move(content), slug, is_error};
}

// The checks before delivery and the bookkeeping of a delivery (road trip,
// traffic, the outgoing ribbon). Gives the refusal that ends the call, or
// none with `out` filled in.
Result<std::optional<ToolOutput>> check_errand(const ToolContext& ctx, std::string_view tool,
                                               std::string_view to, std::string_view text,
                                               const std::optional<std::string>& model,
                                               Addressee& out) {
  CoreState& core = *ctx.core;
  const db::Agent& me = ctx.agent;
  auto found = VORLEN_TRY(db::agent_by_handle(*core.lock_db(), me.vorlen_id, to));
  if (!found) {
    auto everyone = VORLEN_TRY(db::list_agents(*core.lock_db(), false));
    std::string names;
    for (const db::Agent& a : everyone) {
      if (a.vorlen_id != me.vorlen_id || a.id == me.id) continue;
      if (!names.empty()) names += ", ";
      names += a.slug;
    }
    // An agent that lives alone is told so, not shown an empty list.
    if (names.empty()) names = "none yet";
    return std::optional(tool_error("no agent called " + echo_text(to) + ". Neighbours: " + names));
  }
  const db::Agent& other = *found;
  if (other.id == me.id) return std::optional(tool_error("that is you"));
  if (std::find(ctx.chain.begin(), ctx.chain.end(), other.id) != ctx.chain.end()) {
    return std::optional(tool_error(asking_back(other)));
  }
  // Another errand may hold the other agent waiting on this one: an ask now
  // would leave both waiting. A send waits on nobody.
  if (tool == "ask") {
    std::optional<AskWait> wait = AskWait::enter(core, me.id, other.id);
    if (!wait) return std::optional(tool_error(asking_back(other)));
    out.wait = std::move(*wait);
  }
  if (ctx.chain.size() >= kMaxHops) {
    return std::optional(tool_error("too many hops; answer with what you have"));
  }
  if (other.vorlen_id != me.vorlen_id) {
    VORLEN_TRY(travel_road(core, me.vorlen_id, other.vorlen_id, text));
    core.emit_event(rpc::roads_event());
  }
  out.model.reset();
  if (model && *model != other.model) {
    if (!me.is_mayor) {
      return std::optional(
          tool_error("only the Mayor chooses a model for an errand; leave model out"));
    }
    if (auto reason = detail::check_cheaper_model(core, other.model, *model)) {
      return std::optional(tool_error("@" + other.slug + " can't run this errand on " + *model +
                                      ": " + *reason + ". Leave model out to use its own (" +
                                      other.model + ")."));
    }
    out.model = *model;
  }
  VORLEN_TRY(db::note_traffic(*core.lock_db(), me.id, other.id));
  core.emit_event(rpc::ribbon_event(me.id, other.id, std::string(tool)));
  out.agent = other;
  return std::optional<ToolOutput>();
}

InboxMessage errand_message(const ToolContext& ctx, std::string_view text, const Addressee& to) {
  CoreState& core = *ctx.core;
  InboxMessage msg;
  if (auto turn = detail::running_turn_of(core, ctx.agent.id)) msg.task_id = turn->task_id;
  msg.text = std::string(text);
  msg.chain = ctx.chain;
  msg.chain.push_back(ctx.agent.id);
  if (auto mark = turn_read_mark(core, ctx.agent.id)) {
    msg.read_mark = carried_label(ctx.agent.slug, *mark);
  }
  msg.model = to.model;
  msg.origin = MessageOrigin::agent(ctx.agent.slug, ctx.agent.id);
  msg.stop_epoch = core.stop_epoch();
  return msg;
}

}  // namespace

void set_ask_wait_limit(std::chrono::steady_clock::duration limit) {
  g_ask_wait.store(limit.count());
}

std::chrono::steady_clock::duration ask_wait_limit() {
  return std::chrono::steady_clock::duration(g_ask_wait.load());
}

namespace detail {

Result<ToolOutput> tool_send(const ToolContext& ctx, std::string_view to, std::string_view message,
                             const std::optional<std::string>& model) {
  Addressee other;
  auto refusal = VORLEN_TRY(check_errand(ctx, "send", to, message, model, other));
  if (refusal) return *refusal;
  // Kept in the store before "delivered" is said, so that a stop cannot lose
  // it; to an agent without a working inbox it goes nowhere, unseen, as any
  // message without a reply channel.
  // The sender's call keeps its answer with the message, so that a stop
  // after this point does not report as unfinished a send that went out.
  ToolOutput out = delivered("Delivered to @" + other.agent.slug + ".", false, other.agent.slug);
  VORLEN_TRY(agents::hand_over_sent(*ctx.core, other.agent.id, errand_message(ctx, message, other),
                                    agents::SentAnswer{out.content, out.extra}));
  return out;
}

Result<ToolOutput> tool_ask(const ToolContext& ctx, std::string_view to, std::string_view question,
                            const std::optional<std::string>& model) {
  CoreState& core = *ctx.core;
  Addressee other;
  auto refusal = VORLEN_TRY(check_errand(ctx, "ask", to, question, model, other));
  if (refusal) return *refusal;
  const std::string& slug = other.agent.slug;

  auto [reply_tx, reply_rx] = oneshot<InboxReply>();
  InboxMessage msg = errand_message(ctx, question, other);
  msg.reply = std::move(reply_tx);
  // The answer is kept as this call's result where it is stored, so that it
  // reaches this agent across a stop before the wait below ends.
  if (const agents::RunningCall* call = agents::running_call()) msg.asker_call = *call;
  core.deliver_to_cottage(other.agent.id, std::move(msg));
  set_agent_state(core, ctx.agent.id, AgentState::working, "waiting on @" + slug);

  Recv<InboxReply> answer = reply_rx.recv_for(ask_wait_limit(), ctx.cancel);
  if (answer.is(RecvEnd::cancelled)) return Error("stopped while waiting on @" + slug);
  core.emit_event(rpc::ribbon_event(other.agent.id, ctx.agent.id, "reply"));
  if (answer.ok()) {
    InboxReply reply = answer.take();
    if (!reply.ok()) {
      return delivered("@" + slug + " could not answer: " + reply.error().render(), true, slug);
    }
    note_milestone(core, ctx.agent.id, "errand answered");
    return delivered(reply.take(), false, slug);
  }
  if (answer.is(RecvEnd::timed_out)) return delivered("@" + slug + " took too long", true, slug);
  return delivered("@" + slug + " dropped the question", true, slug);
}

}  // namespace detail

}  // namespace vorlen::tools
