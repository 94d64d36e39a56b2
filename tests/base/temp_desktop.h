// A home folder of its own for one test, whose user-dirs file names a
// Desktop inside it: HOME and XDG_CONFIG_HOME point there while the object
// lives, so whatever a test copies to "the Desktop" lands in a temporary
// folder and never on the real one. Like ScopedEnv, it changes the
// process's environment: make it before any thread that reads it starts.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/base/scoped_env.h"
#include "tests/base/temp_folder.h"

namespace vorlen::test_support {

class TempDesktop {
 public:
  // `folder` is the Desktop's name inside the home folder, as the user-dirs
  // file names it (a quote or backslash in it is written escaped).
  explicit TempDesktop(const std::string& folder = "Desktop")
      : home_(temp_folder("desktop", "home")),
        desktop_(home_ / folder),
        home_env_("HOME", home_.string()),
        config_env_("XDG_CONFIG_HOME", (home_ / ".config").string()) {
    std::filesystem::create_directories(desktop_);
    std::filesystem::create_directories(home_ / ".config");
    std::string escaped;
    for (char c : folder) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    std::ofstream(home_ / ".config" / "user-dirs.dirs")
        << "XDG_DESKTOP_DIR=\"$HOME/" << escaped << "\"\n";
  }

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& desktop() const { return desktop_; }

 private:
  std::filesystem::path home_;
  std::filesystem::path desktop_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
};

}  // namespace vorlen::test_support
