// Creating projects and listing a project's chats; see shares.h.
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/context/context.h"
#include "core/context/shares.h"
#include "core/state/state.h"

namespace vorlen::context {

Result<std::int64_t> insert_project(CoreState& state, std::string_view name) {
  constexpr std::string_view kBlank = "give the project a name";
  const std::string_view trimmed = trim(name);
  // Only a long name is cut rather than refused.
  const NameFault fault = name_fault(trimmed, SIZE_MAX);
  if (fault != NameFault::none) {
    return Error(name_refusal(fault, "a project's name", kBlank, kProjectNameChars, trimmed));
  }
  std::string kept(take_chars(trimmed, kProjectNameChars));
  std::int64_t vorlen_id = state.current_vorlen_id();
  auto db = state.lock_db();
  VORLEN_TRY(db->execute("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,?,?)",
                         {vorlen_id, kept, now_rfc3339()}));
  return db->last_insert_rowid();
}

Result<std::vector<ProjectChat>> list_project_chats(CoreState& state, std::int64_t project_id) {
  VORLEN_TRY(open_project_info(state, project_id));
  auto db = state.lock_db();
  return db->query_map<ProjectChat>(
      "SELECT c.id, c.project_id, c.agent_id, COALESCE(NULLIF(c.title,''), 'Chat with @' || "
      "a.slug), c.created_at FROM conversations c JOIN agents a ON a.id=c.agent_id "
      "WHERE c.project_id=? AND c.temporary=0 ORDER BY c.id DESC",
      {project_id}, [](const db::Row& r) -> Result<ProjectChat> {
        ProjectChat chat;
        chat.id = VORLEN_TRY(r.get<std::int64_t>(0));
        chat.project_id = VORLEN_TRY(r.get<std::int64_t>(1));
        chat.agent_id = VORLEN_TRY(r.get<std::int64_t>(2));
        chat.title = VORLEN_TRY(r.get<std::string>(3));
        chat.created_at = VORLEN_TRY(r.get<std::string>(4));
        return chat;
      });
}

}  // namespace vorlen::context
