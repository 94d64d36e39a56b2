// The shared context a turn gets; see shares.h.
//
// A session is given each version of its project's shared context once. The
// fingerprint of the block last given (or "" after a withdrawal) is kept
// under "ctxshare:<session>"; a session belongs to one agent, whose worker
// runs one turn at a time, so two turns never race on the same entry.
#include "core/agents/states.h"
#include "core/base/unicode.h"
#include "core/context/context.h"
#include "core/context/shares.h"
#include "core/db/kv.h"
#include "core/db/sessions.h"
#include "core/db/text_hash.h"
#include "core/state/state.h"
#include "core/vorlen/founding.h"

namespace vorlen::context {

namespace {

struct ActiveShare {
  std::int64_t from_project = 0;
  std::string mode;
  std::string items;
  std::optional<std::string> snapshot;
};

// One share's section: its heading and what it shares now. The items of an
// ongoing share that can no longer be read are left out without a word.
std::string section(CoreState& state, const ActiveShare& share) {
  auto from = open_project_info(state, share.from_project);
  std::string name = from ? from->name : "another project";
  bool snapshot = share.mode == "snapshot";
  std::string content;
  if (snapshot && share.snapshot) {
    content = *share.snapshot;
  } else {
    auto items = share_items_from_json(share.items);
    if (items) {
      for (const ShareItem& item : *items) {
        auto text = share_items_text(state, share.from_project, {item});
        if (text) content += *text;
      }
    }
  }
  return "## Shared from the project \"" + name + "\" (" +
         (snapshot ? "a copy taken when it was shared" : "kept up to date") + ")\n\n" + content;
}

}  // namespace

Result<std::string> shared_context_block(CoreState& state, std::int64_t agent_id,
                                         std::int64_t session_id, const std::string& text) {
  std::int64_t project = VORLEN_TRY(agents::agent_project(state, agent_id));
  auto shares = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db->query_map<ActiveShare>(
        "SELECT from_project, mode, items, snapshot FROM context_shares WHERE to_project=? AND "
        "revoked_at IS NULL ORDER BY id",
        {project}, [](const db::Row& r) -> Result<ActiveShare> {
          ActiveShare s;
          s.from_project = VORLEN_TRY(r.get<std::int64_t>(0));
          s.mode = VORLEN_TRY(r.get<std::string>(1));
          s.items = VORLEN_TRY(r.get<std::string>(2));
          s.snapshot = VORLEN_TRY(r.get<std::optional<std::string>>(3));
          return s;
        });
  }());
  std::string sections;
  for (const ActiveShare& share : shares) sections += section(state, share);
  std::string block = founding::clip_text(trim(sections), kBlockChars);
  std::string print = block.empty() ? std::string() : db::text_hash(block);

  std::string key = "ctxshare:" + std::to_string(session_id);
  std::string given = VORLEN_TRY([&] {
                        auto db = state.lock_db();
                        return db::kv_get(*db, key);
                      }())
                          .value_or("");
  if (given == print) return text;
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::set_session_entry(*db, session_id, key, print));
  }
  if (block.empty()) return text + "\n\n" + std::string(kWithdrawnNotice);
  std::string_view notice = given.empty() ? kFirstNotice : kChangedNotice;
  return text + "\n\n" + std::string(notice) + "\n" + block + "\n" + std::string(kEndNotice);
}

}  // namespace vorlen::context
