// Projects as the chat and shared context see them: an open project's
// settlement and name.
//
// A project is open until it is archived; an archived project counts as
// missing everywhere here, so nothing is put into it or read from it.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::context {

// What the callers need of an open project.
struct ProjectInfo {
  std::int64_t vorlen_id = 0;
  std::string name;
  bool operator==(const ProjectInfo&) const = default;
};

// The open project `project_id`; "no project #<id>" when there is no such
// project or it is archived; another failure is the store's error. The
// caller holds the database lock.
Result<ProjectInfo> open_project_info(db::Connection& c, std::int64_t project_id);
// The same under the state's database lock, taken and released here.
Result<ProjectInfo> open_project_info(CoreState& state, std::int64_t project_id);

}  // namespace vorlen::context
