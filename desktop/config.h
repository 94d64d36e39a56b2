// The desktop shell's fixed configuration: the application's identity, the
// main window's settings, and the command authority that decides which of
// the shell's built-in commands the page in the main window may call.
//
// Everything here is constant, fixed when the program is built; nothing is
// read from files or the environment. The program's own commands (rpc,
// ui_log, ...) are not in the authority: the window's own page calls them
// unchecked, and a page at any other address is refused them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/version.h"

namespace vorlen::desktop {

inline constexpr std::string_view kProductName = "Dunmir";
inline constexpr std::string_view kVersion = kProgramVersion;
inline constexpr std::string_view kIdentifier = "org.ostrivanne.vorlen.desktop";
inline constexpr std::string_view kPackageName = "vorlen-app";
inline constexpr std::string_view kDescription =
    "A village of AI agents that works for you, on your own computer here.";

struct Rgba {
  std::uint8_t r, g, b, a;
};

// The settings of the one window, labelled "main"; the rest of the record's
// settings keep their defaults (visible, focused, decorated, resizable...).
struct WindowSettings {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = "Dunmir";
  double width = 1440.0;
  double height = 900.0;
  double min_width = 1100.0;
  double min_height = 680.0;
  bool dark_theme = true;
  Rgba background{22, 21, 18, 255};
  bool zoom_hotkeys = false;
};
inline constexpr WindowSettings kMainWindow{};

// ---- Command authority ----

// The 96 built-in command keys ("plugin:<group>|<command>") the main window's
// page may call, in byte order.
const std::vector<std::string_view>& allowed_commands();

struct CallOrigin {
  std::string_view window_label;  // the calling window
  bool local_page = true;         // the page was loaded from the app's own address
};

// Whether a call may run. Keys beginning with "plugin:" must be in the
// allow-list and come from the local page of the window labelled "main";
// the program's own commands pass unchecked from a local page and are
// refused from any other.
bool command_allowed(std::string_view key, const CallOrigin& origin);

// "Command <key> not allowed by ACL".
std::string refusal_text(std::string_view key);

}  // namespace vorlen::desktop
