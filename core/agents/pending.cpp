// The human's kept messages; see pending.h.
#include "core/agents/pending.h"

#include <cstdio>

#include "core/agents/delivery.h"
#include "core/db/pending_says.h"
#include "core/state/state.h"

namespace vorlen::agents {

namespace {

void tell(const char* what, const Error& e) {
  std::fprintf(stderr, "%s%s\n", what, e.render().c_str());
}

void remove_row(CoreState& state, std::int64_t id) {
  Status removed = [&] {
    auto db = state.lock_db();
    return db::delete_pending_say(*db, id);
  }();
  if (!removed) tell("a kept message was not let go: ", removed.error());
}

}  // namespace

std::mutex& intake_lock() {
  static std::mutex m;
  return m;
}

Status hand_over_said(CoreState& state, std::int64_t agent_id, std::string text,
                      const std::function<Status()>& before) {
  std::lock_guard<std::mutex> intake(intake_lock());
  InboxMessage msg;
  msg.origin = MessageOrigin::human();
  msg.stop_epoch = state.stop_epoch();
  msg.pending_say = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::insert_pending_say(*db, agent_id, text);
  }());
  msg.text = std::move(text);
  std::int64_t row = *msg.pending_say;
  if (before) {
    Status ready = before();
    if (!ready) {
      remove_row(state, row);
      return ready.error();
    }
  }
  if (try_deliver(state, agent_id, std::move(msg))) {
    remove_row(state, row);
    return Error(std::string(kEmptyCottage));
  }
  return ok_status();
}

void settle_pending_say(CoreState& state, InboxMessage& msg) {
  if (!msg.pending_say) return;
  remove_row(state, *msg.pending_say);
  msg.pending_say.reset();
}

Status deliver_pending_says(CoreState& state) {
  std::lock_guard<std::mutex> intake(intake_lock());
  auto kept = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::pending_says(*db);
  }());
  for (db::PendingSay& p : kept) {
    InboxMessage msg;
    msg.origin = MessageOrigin::human();
    msg.stop_epoch = state.stop_epoch();
    msg.text = std::move(p.text);
    msg.pending_say = p.id;
    if (try_deliver(state, p.agent_id, std::move(msg))) remove_row(state, p.id);
  }
  return ok_status();
}

void drop_pending_says(CoreState& state) {
  Status dropped = [&] {
    auto db = state.lock_db();
    return db::delete_all_pending_says(*db);
  }();
  if (!dropped) tell("kept messages were not let go: ", dropped.error());
}

}  // namespace vorlen::agents
