// The open project lookup; see context.h.
#include "core/context/context.h"
#include "core/state/state.h"

namespace vorlen::context {

Result<ProjectInfo> open_project_info(db::Connection& c, std::int64_t project_id) {
  auto row = VORLEN_TRY(c.query_opt(
      "SELECT vorlen_id, name FROM projects WHERE id=? AND archived_at IS NULL", {project_id}));
  if (!row) return Error("no project #" + std::to_string(project_id));
  ProjectInfo info;
  info.vorlen_id = VORLEN_TRY(row->get<std::int64_t>(0));
  info.name = VORLEN_TRY(row->get<std::string>(1));
  return info;
}

Result<ProjectInfo> open_project_info(CoreState& state, std::int64_t project_id) {
  auto db = state.lock_db();
  return open_project_info(*db, project_id);
}

}  // namespace vorlen::context
