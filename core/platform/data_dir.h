// The data folder and the paths inside it that the start-up needs.
//
// The folder is `VORLEN_HOME` when set and not empty, else `$XDG_DATA_HOME/Vorlen`
// (`~/.local/share/Vorlen`). `data_dir` creates it with `workspaces` and
// `saves`, and sets it to mode 0700 at every start, a folder that existed
// before included; the files inside are made by their owners.
#pragma once

#include <filesystem>

#include "core/base/error.h"

namespace vorlen {

struct Paths {
  std::filesystem::path root;           // the data folder
  std::filesystem::path db_path;        // root / "vorlen.sqlite"
  std::filesystem::path settings_path;  // root / "settings.toml"
  std::filesystem::path workspaces;     // root / "workspaces"
  std::filesystem::path saves;          // root / "saves"

  // The same names under `root`, without touching the disk.
  static Paths under(const std::filesystem::path& root);
};

// Finds the data folder and creates it with `workspaces` and `saves`.
Result<Paths> data_dir();

}  // namespace vorlen
