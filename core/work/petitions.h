// Raising petitions: questions and permission requests put to the human.
//
// Everything that asks the human goes through `raise_petition`: the worker
// when a turn fails, the budget when the allowance is reached, the sandbox,
// the web gate, connector writes, the petition tool, new-agent and merge
// proposals. Raising stores the petition "open", ties it to the task and
// turn the asking agent runs now, announces every open petition to the
// interface, and sends a short notice to the paired phones unless the
// current hour lies in the phones' quiet hours. Answering belongs to the
// petition answers; this file only raises and announces.
//
// The notice goes out through the push sender that the phone bridge
// installs (`set_push_sender`), on a thread of its own so that a slow push
// service never delays a turn; until one is installed, notices are built and
// dropped. A notice that cannot be sent never refuses a petition.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/devices.h"
#include "core/db/pending_says.h"
#include "core/db/records.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::work {

// The short notice a phone shows for a petition.
struct PhoneNotice {
  std::string title;
  std::string body;   // the ask, at most 170 characters (" …" when cut)
  std::string url;    // "/?panel=petitions"
  std::string tag;    // "petition-<id>": one notice per petition
  std::string group;  // "task-<id>", else "village-<settlement id>"

  // {"title", "body", "url", "tag", "group"}, keys sorted.
  Json to_json() const;
  bool operator==(const PhoneNotice&) const = default;
};

// Sends one notice to the given devices. Installed by the phone bridge; it
// runs on a thread of its own and its outcome is not looked at.
using PushSender = std::function<void(const std::shared_ptr<CoreState>& state,
                                      const std::vector<db::PushSubscription>& devices,
                                      const PhoneNotice& notice)>;
// Installs the sender (an empty one removes it).
void set_push_sender(PushSender sender);

// The notice's title for a petition of `kind`. `who` is the asking agent's
// slug in upper case, or "The dunmir"; `detail` gives the service of the
// "web_after_read" and "connector_write" titles. Kinds match exactly.
std::string petition_notice_title(std::string_view kind, std::string_view who,
                                  const OrderedJson& detail);
// The whole notice of a petition whose task is `task_id` (none: no task).
PhoneNotice petition_notice(const db::Petition& petition, std::optional<std::int64_t> task_id);

// Stores an open petition of the settlement (for `agent_id`, or none for the
// settlement itself), records the task and turn the agent is running, emits
// "petitions" with every open petition and starts the phone notice; returns
// the stored petition. Takes the database lock itself: never call it with
// the lock held. A failure to record the task and turn is returned after the
// petition was stored, without event or notice. `alongside`, when given,
// writes in the same transaction as the petition: both are stored or
// neither.
Result<db::Petition> raise_petition(CoreState& state, std::int64_t vorlen_id,
                                    std::optional<std::int64_t> agent_id, std::string_view kind,
                                    std::string_view ask, OrderedJson detail,
                                    const std::function<Status(db::Connection&)>& alongside = {});

// Emits "petitions" with every open petition; nothing when the read fails.
void broadcast_petitions(CoreState& state);

// Sends the petition's phone notice unless `local_hour` lies in the quiet
// hours; devices, task and settings are read here. Every failure is dropped.
// `raise_petition` calls it with the current local hour.
void notify_phones(CoreState& state, const db::Petition& petition, unsigned local_hour);

// An answer whose action runs outside the step that settles the petition
// (a command, a web call, a write, a new cottage, a merge, the budget, a
// rule kept for good), or whose text goes to a turn waiting for it, leaves
// a mark in that step, kept in the key-value table under
// "petition_under_way:<id>": the boot id of the run that carries it out,
// and, when the text is known already (an answer that carries nothing out),
// a line break and that text. The step that keeps what the agent is told
// (a kept message, or the waiting call's result) lets the mark go; a stop
// or a kill in between leaves it, and the next start (or the load of a save
// taken meanwhile) tells the agent once: the mark's text, else that the
// action's outcome is unknown. Nothing is carried out again.
Status mark_under_way(db::Connection& c, std::int64_t petition_id, std::string_view boot,
                      const std::optional<std::string>& told = std::nullopt);
// Lets the mark go, in the step that keeps what the agent is told: false
// when it was gone already (the agent was told of the stop, or another
// village is in place), so nothing is kept then.
Result<bool> clear_under_way(db::Connection& c, std::int64_t petition_id);
// Whether the agent is still in the village: neither removed nor merged
// away (a removal keeps its row, marked).
Result<bool> agent_lives(db::Connection& c, std::int64_t agent_id);
// Keeps what a petition's agent is told (core/db/pending_says.h) while that
// agent lives: one merged away or removed meanwhile hears nothing. The
// row's id, or none.
Result<std::optional<std::int64_t>> keep_told(db::Connection& c, const db::PendingSay& told);
// What the agent is told of an approval whose action a stop cut.
std::string cut_action_text(const db::Petition& petition);
// Before any worker runs: keeps the text of each mark (or of the stop) for
// its petition's agent, for each mark left by a run other than `live_boot` (by any run when it is
// empty) and lets the mark go, one mark at a time with its text; a petition without a live agent
// only loses its mark. How many agents were told.
Result<std::size_t> tell_cut_actions(db::Connection& c, std::string_view live_boot);

}  // namespace vorlen::work
