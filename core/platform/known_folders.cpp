// Known folders from the environment and the XDG user-dirs file; see
// known_folders.h.
#include "core/platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> under_home(const char* xdg_var, const char* rel) {
  if (auto p = absolute_env(xdg_var)) return p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / rel;
}

// Reads the value of `key` from user-dirs.dirs, whose lines look like
//   XDG_DESKTOP_DIR="$HOME/Desktop"
// The value is either "$HOME" followed by a relative path, or absolute.
// A value that names the home folder itself means the folder is disabled;
// that, like a missing entry, gives the home folder.
std::optional<fs::path> user_dir(std::string_view key) {
  auto home = home_dir();
  auto config = config_home();
  if (!config) return home;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view s(line);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.substr(0, key.size()) != key) continue;
    s.remove_prefix(key.size());
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() != '"') continue;
    s.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        value += s[++i];
      } else if (s[i] == '"') {
        closed = true;
        break;
      } else {
        value += s[i];
      }
    }
    if (!closed) continue;
    std::string_view v(value);
    if (v.substr(0, 5) == "$HOME") {
      if (!home) continue;
      v.remove_prefix(5);
      while (!v.empty() && v.front() == '/') v.remove_prefix(1);
      found = v.empty() ? *home : *home / fs::path(v);
    } else if (!v.empty() && v.front() == '/') {
      found = fs::path(v);
    }
    // Later lines win, as in the reference reader of the file.
  }
  if (found) return found;
  return home;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir ||
      !*out->pw_dir) {
    return std::nullopt;
  }
  return fs::path(out->pw_dir);
}

std::optional<fs::path> data_home() { return under_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> state_home() { return under_home("XDG_STATE_HOME", ".local/state"); }
std::optional<fs::path> config_home() { return under_home("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> log_dir() {
  auto s = state_home();
  if (!s) return std::nullopt;
  return *s / "Vorlen";
}

std::optional<fs::path> desktop_dir() { return user_dir("XDG_DESKTOP_DIR"); }
std::optional<fs::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR"); }

}  // namespace vorlen
