// The shell tool: one bash command for an agent, by default in its
// workspace. The command runs at once when the sandbox mode is "off" or when
// every program of the command is allowed for good (an always-allow rule of
// the agent's current project for this run); otherwise it becomes a sandbox
// petition and the human's answer is the result. A working folder outside
// the workspace always needs a folder rule or the human, whatever the mode.
// A command petition names the working folder it asked for (`cwd`) unless
// that is the workspace, and the approved command runs there only once the
// folder passes the same checks again (`working_folder`).
//
// Commands that run are recorded in the terminal transcript, and the agent
// reads `command_report`: the exit code and the clipped output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/allow/allow.h"
#include "core/base/error.h"
#include "core/sandbox/sandbox.h"
#include "core/tools/executor.h"
#include "core/tools/files.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

// The reason of a command petition.
inline constexpr std::string_view kCommandReason =
    "runs a command, and on Linux every command asks first";

// How far an agent reaches a working folder it names.
struct WorkingFolder {
  enum class Reach {
    inside,   // inside the workspace (whether it exists shows when the run starts)
    allowed,  // outside, an existing folder a folder rule covers
    ask,      // outside, an existing folder only the human may allow
    missing,  // outside, and no folder is there
  };
  Reach reach = Reach::inside;
  std::filesystem::path folder;  // the resolved folder
  std::string outside;           // why it is not inside, when it isn't
};

// Judges the folder text `cwd` (as the agent wrote it, or as a petition
// holds it) against the workspace and the agent's folder rules.
WorkingFolder working_folder(const std::filesystem::path& workspace, std::string_view cwd,
                             const std::vector<allow::Rule>& rules,
                             const allow::FolderLimits& limits);

// The ask of a petition for a folder outside the workspace: "work in " +
// folder + " and run `" + command + "`". The human who approves it has seen
// the folder.
std::string folder_ask(const std::filesystem::path& folder, std::string_view command);

// Runs the command and records it on the transcript line `line`: the output
// (standard output, then standard error) and the code, or the failure as
// the note. A run stopped with its turn leaves the line as it was.
Result<ToolOutput> run_and_record(CoreState& core, std::uint64_t line,
                                  const sandbox::ShellRun& run);

// Whether a run's failure is its turn's stop (the token fired).
bool stopped_with_turn(const Error& e);

// Runs (or asks to run) `command`. `cwd` is the working folder as the agent
// wrote it, trimmed; none for the workspace. Fails when the workspace cannot
// be prepared, and when the run cannot start, passes its time limit or is
// stopped with the turn (the transcript line then carries why).
Result<ToolOutput> shell_tool(const ToolContext& ctx, std::string_view command,
                              const std::optional<std::string>& cwd,
                              std::chrono::milliseconds limit = sandbox::kShellTimeLimit,
                              std::chrono::milliseconds approval_wait = kApprovalWait);

}  // namespace vorlen::tools
