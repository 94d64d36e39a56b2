// The background service on Linux: a systemd user unit named after the
// service's label, asked and removed through `systemctl --user`.
//
// This build never installs the unit (installing is refused one level up);
// it only reports whether one runs and removes one that someone else put
// there. `systemctl` is found by its bare name on PATH, so a stand-in can
// take its place. Everything here blocks: call it from the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen {

// The unit's name, which is also the service's label.
inline constexpr std::string_view kServiceLabel = "town.vorlen.service";
// Set (to anything, even empty) in the environment of the service's process.
inline constexpr const char* kServiceEnvVar = "VORLEN_SERVICE";
// How long one `systemctl` call may take before it counts as a failure.
inline constexpr std::chrono::milliseconds kSystemctlTimeLimit{10'000};

// Whether this process runs as the background service.
bool running_as_service();

// `$XDG_CONFIG_HOME/systemd/user/town.vorlen.service` (the config folder
// falls back to ~/.config); none when no home folder can be found, in which
// case nothing is ever deleted.
std::optional<std::filesystem::path> service_unit_file();

// True only when `systemctl --user is-active` for the unit ran, exited 0 and
// printed "active". A missing or hanging systemctl gives false.
bool service_running();

// Stops and disables the unit and removes its file.
//
// Not deferred: runs `systemctl --user disable --now` and waits, ignoring
// its outcome, then removes the unit file, ignoring failure; always succeeds.
//
// Deferred (the caller is the service itself and will end first): starts a
// detached `/bin/sh -c` script that waits a second, disables the unit,
// removes the file (its path passed as an argument, never pasted into the
// script) and only then stops the unit, since stopping it ends every process
// of the unit, the script's own shell included. Fails only when the shell
// cannot be started, with the system's text.
Status bootout_service(bool deferred);

// The deferred script, for tests; "$1" is the unit file when one is known.
std::string deferred_bootout_script(bool with_file);

}  // namespace vorlen
