// The user's known folders on Linux, after the XDG base-directory and
// user-dirs conventions. A variable that is unset, empty or not an absolute
// path counts as unset, as those conventions say.
#pragma once

#include <filesystem>
#include <optional>

namespace vorlen {

// $HOME, else the home folder of the user's password entry.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> data_home();
// $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> state_home();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_home();

// Where the program's logs go: state_home() / "Vorlen".
std::optional<std::filesystem::path> log_dir();

// The Desktop and Downloads folders named in `user-dirs.dirs` of the config
// folder, else the home folder.
std::optional<std::filesystem::path> desktop_dir();
std::optional<std::filesystem::path> downloads_dir();

}  // namespace vorlen
