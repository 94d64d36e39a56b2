// Finding and creating the data folder; see data_dir.h.
#include "core/platform/data_dir.h"

#include <cstdlib>

#include "core/platform/files.h"
#include "core/platform/known_folders.h"

namespace vorlen {
namespace fs = std::filesystem;

Paths Paths::under(const fs::path& root) {
  Paths p;
  p.root = root;
  p.db_path = root / "vorlen.sqlite";
  p.settings_path = root / "settings.toml";
  p.workspaces = root / "workspaces";
  p.saves = root / "saves";
  return p;
}

Result<Paths> data_dir() {
  fs::path root;
  // The value is taken as it stands. An empty value counts as unset: taken
  // literally it would scatter the database over whatever folder the
  // program happens to start in.
  const char* home = std::getenv("VORLEN_HOME");
  if (home && *home) {
    root = home;
  } else {
    auto base = data_home();
    if (!base) return Error("no data dir");
    root = *base / "Vorlen";
  }
  Paths paths = Paths::under(root);
  if (Status s = create_private_dir(paths.workspaces); !s) return s.error();
  if (Status s = create_private_dir(paths.saves); !s) return s.error();
  // A folder that existed before the first start (made by hand, or by a
  // umask of 022) keeps its mode through create_private_dir: the database
  // and settings inside are the owner's alone at every start.
  if (Status s = set_file_mode(root, kPrivateDirMode); !s) return s.error();
  return paths;
}

}  // namespace vorlen
