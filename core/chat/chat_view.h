// The chat view that the chat panel opens: a session's items in order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/db/records.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::chat {

struct ChatView {
  std::int64_t session_id = 0;
  std::vector<db::ChatItem> items;
};

// The session given, as it is (whichever agent's, and empty when it names
// none), else the agent's open session (opened when it has none).
Result<ChatView> chat_view(CoreState& state, std::int64_t agent_id,
                           std::optional<std::int64_t> session_id);

// Puts each earning's entry right after the last item of the message it
// follows, else at the end; in the earnings' order.
void place_earnings(std::vector<db::ChatItem>& items, const std::vector<db::Earning>& earnings);

}  // namespace vorlen::chat
