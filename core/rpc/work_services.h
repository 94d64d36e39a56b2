// The services behind the arms of the human's message queue and of projects
// with their shared context (dispatch_work.cpp).
//
// The queue and the context components build on this component's events and
// views (and the context on the turn engine), so the dispatcher reaches them
// through the groups here: each component registers its own group when the
// program starts. An operation whose service is not registered answers "not
// available yet". The arms shape the answers: {"ids": [...]} for `queue_add`,
// the queue's listing after a change, {"id": n} for `create_project`.
//
// Each setter replaces its whole group; the getters copy under a mutex, so
// no call holds it while a service runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/providers/kept.h"
#include "core/rpc/views.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

// One message to queue: its text, when the human names one its agent, and
// the page's own key for it (or empty). An item whose key was queued before
// with the same text and agent is not queued again, so a page that sends it
// again after a lost answer or a reload queues it once; the key with another
// text or agent is refused.
struct QueueNewItem {
  std::string text;
  std::optional<std::int64_t> agent_id;
  std::string key;
};

// A message's key as a page makes it (for `say` and queued items alike):
// short, and plain.
inline Status check_message_key(std::string_view key) {
  if (key.size() > 64) return Error("a message's key is at most 64 characters");
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return Error("a message's key holds only letters, digits, \"-\" and \"_\"");
  }
  return ok_status();
}

// Where an edited queue item goes: its place kept, right ahead of another
// waiting item, or after every other item.
struct QueueMove {
  enum class Kind { keep, before, last };
  Kind kind = Kind::keep;
  std::int64_t before = 0;  // the item to go ahead of (kind `before`)
};

struct QueueServices {
  // Queues the items in order; the ids of the rows made (blank items get none).
  std::function<Result<std::vector<std::int64_t>>(const std::shared_ptr<CoreState>&,
                                                  const std::vector<QueueNewItem>&)>
      enqueue_messages;
  // A waiting item's new text (trimmed) and place.
  std::function<Status(CoreState&, std::int64_t id, const std::optional<std::string>& text,
                       QueueMove move)>
      edit_queued_message;
  std::function<Status(CoreState&, std::int64_t id)> cancel_queued_message;
  // The waiting and running items with the newest finished ones.
  std::function<Result<std::vector<QueueItem>>(CoreState&)> list_queue;
};
void set_queue_services(QueueServices services);
QueueServices queue_services();

struct ProjectServices {
  // A new project of the settlement shown now; its id.
  std::function<Result<std::int64_t>(CoreState&, const std::string& name)> insert_project;
  // The project's chats that are not temporary, newest first.
  std::function<Result<std::vector<ConversationEntry>>(CoreState&, std::int64_t project_id)>
      list_project_chats;
  std::function<Result<ContextShareView>(
      CoreState&, std::int64_t from_project, std::int64_t to_project,
      const std::vector<ShareItem>& items, const std::string& mode)>
      create_context_share;
  // Every share into the settlement shown now, or those from or to a project.
  std::function<Result<std::vector<ContextShareView>>(CoreState&,
                                                      std::optional<std::int64_t> project_id)>
      list_context_shares;
  std::function<Result<ContextShareView>(CoreState&, std::int64_t share_id)> end_context_share;
};
void set_project_services(ProjectServices services);
ProjectServices project_services();

}  // namespace vorlen::rpc
