// The phone tunnel: the outside program `cloudflared` run as a child with
// the tunnel token the cloud service issued, kept running by a supervisor
// that starts it again after 2, 4, 8, ... up to 60 seconds whenever it ends
// (back to 2 after a run of more than a minute), stopped on request, and
// ended with its whole process group when the program exits.
//
// The child runs in a process group of its own, led by a guard that ends it
// when the program dies, however it dies (core/platform/child_stream.h),
// with the environment of the program without its secrets plus
// TUNNEL_TOKEN, and its output appended to `tunnel.log` in the log folder
// ($XDG_STATE_HOME/Vorlen), created 0600 in a 0700 folder. Nothing of this
// file writes the token anywhere.
//
// Threads: each supervisor is one detached thread that waits for its child,
// its delay or its cancellation without holding a lock. `tunnel_child_pid`
// is shared with `kill_tunnel_tree`, which the desktop calls from any thread
// at exit; both use only atomic operations on it, and a supervisor clears it
// only while it still holds its own child's id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/cancel.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::cloud {

// The id of the running tunnel child's process group (its guard's); 0 when
// none runs.
extern std::atomic<std::uint32_t> tunnel_child_pid;

// Ends the tunnel child's whole process group, at most once per child; safe
// from any thread, any number of times. Does not stop the supervisor.
void kill_tunnel_tree();

inline constexpr std::string_view kTunnelLog = "tunnel.log";
inline constexpr std::string_view kPidFile = "tunnel.pid";
inline constexpr std::chrono::seconds kFirstDelay{2};
inline constexpr std::chrono::seconds kLongestDelay{60};

// ---- Finding the client and stopping leftovers ----

// Where to look for the client: beside the program, then each PATH folder
// (an empty entry is the working folder), then the two usual install places.
struct FindPlaces {
  std::optional<std::filesystem::path> program_folder;  // none: not looked at
  std::optional<std::string> path_variable;             // none: PATH unset
};
// The places of this process.
FindPlaces this_process_places();
// The first candidate that names an existing file (links followed).
std::optional<std::filesystem::path> find_cloudflared(const FindPlaces& places);
std::optional<std::filesystem::path> find_cloudflared();

// One line of the process listing: pid, parent pid, the command.
struct ListedProcess {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string command;
};
// A line of `ps -axo pid=,ppid=,command=`; none when it has not the three
// parts or an id is no unsigned 32-bit decimal number.
std::optional<ListedProcess> parse_process_line(std::string_view line);

// The command line a supervisor starts the client with.
std::string tunnel_command_line(const std::filesystem::path& client,
                                const std::filesystem::path& pid_file);

struct StrayPrograms {
  std::string ps = "/bin/ps";
  std::string kill = "/bin/kill";
};
// Sends TERM to every orphan (parent 1) whose command is the tunnel's own
// (or the older one inside Dunmir.app), and answers how many it found.
unsigned stop_stray_tunnels(const std::filesystem::path& client,
                            const std::filesystem::path& pid_file,
                            const StrayPrograms& programs = {});

// ---- The supervisor ----

// What a supervisor uses of the world; the program's defaults, or a test's.
struct TunnelWorld {
  std::function<std::optional<std::filesystem::path>()> find = [] { return find_cloudflared(); };
  // The folder of tunnel.log; none: the output is discarded.
  std::optional<std::filesystem::path> log_folder;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Waits `d` or until `cancel` fires; false when it fired.
  std::function<bool(std::chrono::seconds d, const CancelToken& cancel)> wait =
      [](std::chrono::seconds d, const CancelToken& cancel) { return !cancel.wait_for(d); };
  // One line on standard error.
  std::function<void(std::string_view)> say;
  StrayPrograms stray;
};
// The program's world: the log folder of the logs, standard error.
TunnelWorld program_tunnel_world();

// The supervisor's body; returns when cancelled or when no client is found.
void run_tunnel(const std::filesystem::path& pid_file, const std::string& token,
                const CancelToken& cancel, const TunnelWorld& world);

// Starts a supervisor (on a thread of its own) when the settings hold a
// tunnel token, after stopping the one that runs; the supervisor first
// stops leftovers of an earlier run, so the caller never waits on the
// process listing. Without a token it does nothing at all.
void start_tunnel(CoreState& state);
void start_tunnel(CoreState& state, const TunnelWorld& world);

// Tells the running supervisor to stop; it kills its child and ends. Does
// not wait.
void cancel_tunnel(CoreState& state);

}  // namespace vorlen::cloud
