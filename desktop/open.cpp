// The start-up open. Until the full open lands in the tree, the least that
// serves: the lock, the settings and the database, in that order.
#include "desktop/open.h"

#include "core/state.h"

#if __has_include("core/vorlen.h")
#include "core/vorlen.h"
#define VORLEN_HAVE_OPEN 1
#else
#include "core/db/open.h"
#include "core/platform/instance_lock.h"
#include "core/settings.h"
#endif

namespace vorlen::desktop {

Result<std::shared_ptr<CoreState>> open_settlement(const Paths& paths) {
#ifdef VORLEN_HAVE_OPEN
  return open_vorlen(paths);
#else
  InstanceLock lock = VORLEN_TRY(acquire_instance_lock(paths));
  Settings settings = VORLEN_TRY(load_settings(paths.settings_path));
  db::Connection db = VORLEN_TRY(db::open_database(paths.db_path));
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(paths.settings_path, ec);
  CoreStateInit init{.paths = paths,
                     .instance_lock = std::move(lock),
                     .settings = std::make_shared<const Settings>(std::move(settings))};
  if (!ec) init.settings_mtime = mtime;
  return CoreState::create(std::move(db), std::move(init));
#endif
}

}  // namespace vorlen::desktop
