// The messages that reach an agent's worker through its inbox.
//
// Whatever wants an agent to act (the human, a queued message, another
// agent's question, resumed paused work, a petition's answer) builds one
// `InboxMessage` and hands it to the agent's inbox; the worker takes them one
// at a time. Attachments are already written into `text` by the sender.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/channel.h"
#include "core/base/error.h"
#include "core/base/oneshot.h"

namespace vorlen {

// Who a message comes from. Its stored text form is "human",
// "agent:<id>:<slug>" or "system".
struct MessageOrigin {
  enum class Kind { human, agent, system };
  Kind kind = Kind::human;
  std::string slug;           // agent only
  std::int64_t agent_id = 0;  // agent only

  static MessageOrigin human() { return {}; }
  static MessageOrigin agent(std::string slug, std::int64_t id) {
    return {Kind::agent, std::move(slug), id};
  }
  static MessageOrigin system() { return {Kind::system, {}, 0}; }
  bool operator==(const MessageOrigin&) const = default;
};

// The worker's one reply to a message that carries a reply channel: the
// answer text, or a refusal whose message is the refusal text ("stopped by
// the human", "that cottage is empty", ...).
using InboxReply = Result<std::string>;

// One tool call of an agent's reply: the reply (its message id and
// session) and the call's id and tool name.
struct ToolCallRef {
  std::int64_t reply = 0;
  std::int64_t session = 0;
  std::string tool_use_id;
  std::string name;
};
using ReplySender = OneshotSender<InboxReply>;
using ReplyReceiver = OneshotReceiver<InboxReply>;

// Between a sender that may stop waiting before the worker has taken its
// message and then keep the message where it outlives the program (the
// queue, whose items wait 30 minutes at most), and the worker: whichever
// comes first decides. The sender keeps the message under the lock, so a
// worker that finds it kept finds the kept copy in the store too; a worker
// that took it runs it, and the sender keeps nothing.
class UnreadHandOff {
 public:
  // The worker's, when it takes the message: false when the sender kept it
  // elsewhere, and this copy is not to run.
  bool take() {
    std::lock_guard<std::mutex> l(m_);
    if (kept_) return false;
    taken_ = true;
    return true;
  }
  // The sender's, when it stops waiting: runs `keep` unless the worker took
  // the message already. True when `keep` succeeded: the kept copy is the
  // message now. False when the worker has it, or `keep` failed (the
  // message then stays in the inbox, to run as it was).
  bool keep_unless_taken(const std::function<bool()>& keep) {
    std::lock_guard<std::mutex> l(m_);
    if (taken_) return false;
    kept_ = keep();
    return kept_;
  }

 private:
  std::mutex m_;
  bool taken_ = false;
  bool kept_ = false;
};

struct InboxMessage {
  // Present when the sender waits for the outcome; closes without a reply
  // when the worker is aborted.
  std::optional<ReplySender> reply;
  // The task this message continues; none for a new request.
  std::optional<std::int64_t> task_id;
  std::string text;
  // The agents this message passed through as questions, the direct asker
  // last; empty for the human and the system.
  std::vector<std::int64_t> chain;
  // The asking turn's read mark, which seeds the read mark of this turn.
  std::optional<std::string> read_mark;
  // A model the asker names for this turn.
  std::optional<std::string> model;
  MessageOrigin origin;
  // The core state's stop epoch when the message was built; a worker drops
  // messages from before the latest STOP ALL.
  std::uint64_t stop_epoch = 0;
  // The row that keeps a human's message across a stop until its turn has
  // stored it (core/db/pending_says.h); none for every other message.
  std::optional<std::int64_t> pending_say;
  // The `paused_work` row of work the allowance held back that is handed
  // over again: it stays until the turn that runs the message has begun (it
  // goes in the transaction that takes up the held copy or stores the
  // message), so that a kill before then leaves it for the next run
  // (core/work/grants.h); none for every other message.
  std::optional<std::int64_t> paused_row;
  // The origin of the work paused mid-turn that this message carries on
  // (its text is the resume preamble and that work's text); none for every
  // other message. Work the person began goes on with the files their
  // message named, and work held again goes back as it was kept.
  std::optional<MessageOrigin> resumes;
  // The session of the chat that work handed back after the allowance held
  // it was sent into: held again, it stays that chat's, whichever is current.
  std::optional<std::int64_t> held_in;
  // Whether that chat was a temporary one when the work was handed back:
  // should it close meanwhile, the work goes with it.
  bool held_for_temporary = false;
  // The asker's tool call that waits on `reply`, when a turn's call asked:
  // the answer is kept as that call's result in the transaction that stores
  // it (core/agents/call_results.h), so a stop before the asker reads it
  // does not lose it.
  std::optional<ToolCallRef> asker_call;
  // The petition whose outcome this message tells, handed over unkept when
  // the store refused to keep it: the step that stores the message in the
  // agent's chat lets the petition's mark go (core/work/petitions.h), so
  // the next start does not tell the agent of that outcome again.
  std::optional<std::int64_t> under_way;
  // A "Try again" on a failed turn, which stored the message in its chat
  // before it failed: the turn runs against that copy when it is still the
  // chat's latest message of its kind, and stores the message otherwise.
  bool retry = false;
  // For a person's message whose sender may stop waiting and keep it
  // itself (see UnreadHandOff): such a message runs whether or not anyone
  // still waits on `reply`, unless the sender kept it.
  std::shared_ptr<UnreadHandOff> unread;
};

using InboxSender = Sender<InboxMessage>;
using InboxReceiver = Receiver<InboxMessage>;

// The refusal a sender gets when the agent has no working inbox.
inline constexpr const char* kEmptyCottage = "that cottage is empty";

}  // namespace vorlen
