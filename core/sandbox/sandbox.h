// The shell runner: one command text run with `bash -c` in a working folder,
// and the short report an agent reads of it.
//
// Mode "restricted" (any mode other than "off"), unless the run is allowed
// beyond the sandbox, runs the command under bubblewrap: the whole system
// mounted read-only, the agent's workspace writable, private /tmp, /run and
// /dev, fresh namespaces (no network at all: only an empty loopback), a new
// session, and the reduced environment (a short keep-list, HOME at the
// working folder, TMPDIR, TMP and TEMP at the workspace's `.tmp`). Mode
// "off", and runs allowed beyond the sandbox (an always-allow rule or the
// human's approval), run bash plainly with the full environment. In every
// mode the program's own secrets are removed from the environment.
//
// A sandboxed command runs with no capabilities and with no_new_privs,
// whoever runs the program (root included: as root, bubblewrap would
// otherwise leave the command root's capabilities inside its namespaces), and
// its whole tree is bounded to `kShellMaxTasks` tasks and `kShellMaxMemory`
// bytes by a control group of its own (core/platform/child_group.h). Where
// no control group can be made, the program says so once on standard error;
// memory is then bounded per process only and the number of processes not
// at all.
//
// Every run waits at most its time limit (300 s unless a test passes a
// shorter one) and can be cut short by a cancellation token; either way the
// command's whole process group is killed (under bubblewrap the sandbox's
// process namespace goes with it) and the run fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/cancel.h"
#include "core/base/error.h"

namespace vorlen::sandbox {

inline constexpr std::chrono::milliseconds kShellTimeLimit{300'000};
// Processes and threads together: enough for a parallel build, far short of
// what a fork bomb would take.
inline constexpr std::uint64_t kShellMaxTasks = 1024;
inline constexpr std::uint64_t kShellMaxMemory = 4ull << 30;

// What a command printed and how it ended. Outputs are UTF-8, invalid bytes
// replaced by U+FFFD.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t code = 0;
  bool operator==(const CommandOutput&) const = default;
};

struct ShellRun {
  std::string command;
  std::filesystem::path cwd;        // the working folder
  std::filesystem::path workspace;  // the agent's workspace (writable in the sandbox)
  // The program's data folder: hidden in the sandbox (settings.toml holds
  // API keys, the connectors folder sign-ins), except the workspace inside it.
  std::filesystem::path data_root;
  std::string mode;             // the `sandbox_mode` setting; "off" runs plainly
  bool beyond_sandbox = false;  // an allowed or approved run: no sandbox
  std::chrono::milliseconds limit = kShellTimeLimit;
  const CancelToken* cancel = nullptr;
  // The bounds of a sandboxed run's whole tree (tests pass smaller ones).
  std::uint64_t max_tasks = kShellMaxTasks;
  std::uint64_t max_memory = kShellMaxMemory;
};

// Whether this run goes under bubblewrap.
inline bool sandboxed(const ShellRun& run) { return run.mode != "off" && !run.beyond_sandbox; }

// Runs the command and waits for it. Fails when bash (or bubblewrap) cannot
// be started in the working folder (the system's text), when the sandbox
// itself cannot be set up, at the time limit ("the command was still running
// after 300 seconds and was stopped") and when cancelled; these two carry
// the `ChildStopped` payload of core/platform/process.h.
Result<CommandOutput> run_shell(const ShellRun& run);

// "exit " + code; then, when standard output holds more than white space,
// "\n" + it without trailing white space, cut to 4,000 characters; then,
// when standard error does, "\n[stderr]\n" + it likewise cut to 1,500.
std::string command_report(const CommandOutput& out);

// Whether a failed run was stopped by the sandbox: the exit code is not 0
// and standard error holds one of the texts that a blocked write or network
// access produces here (bash, coreutils, curl, wget, Python), or one of the
// texts other platforms' sandboxes give.
bool sandbox_blocked(const CommandOutput& out);

// The note a terminal line carries when `sandbox_blocked` holds.
inline constexpr std::string_view kSandboxNote =
    "the sandbox stopped this (no network, no writes outside the workspace)";

// bubblewrap's isolation, the same for every run it shuts in: fresh
// namespaces (no network), no capabilities even when the program runs as root
// (bubblewrap would otherwise keep root's inside its namespaces; it always
// sets no_new_privs), ended with the program, and no terminal to write into.
inline constexpr std::string_view kIsolation[] = {"--unshare-all", "--cap-drop", "ALL",
                                                  "--die-with-parent", "--new-session"};

// Whether bubblewrap can build its sandbox on this machine (installed, and
// the kernel grants the namespaces it needs); the reason when not.
Result<void> sandbox_available();

}  // namespace vorlen::sandbox
