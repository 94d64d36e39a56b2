// The shell tool: one bash command for an agent, by default in its
// workspace. The command runs at once when the sandbox mode is "off" or when
// every program of the command is allowed for good (an always-allow rule of
// the agent's current project for this run); otherwise it becomes a sandbox
// petition and the human's answer is the result. A working folder outside
// the workspace always needs a folder rule or the human, whatever the mode.
//
// Commands that run are recorded in the terminal transcript, and the agent
// reads `command_report`: the exit code and the clipped output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sandbox/sandbox.h"
#include "core/tools/executor.h"
#include "core/tools/files.h"

namespace vorlen::tools {

// The reason of a command petition.
inline constexpr std::string_view kCommandReason =
    "runs a command, and on Linux every command asks first";

// Runs (or asks to run) `command`. `cwd` is the working folder as the agent
// wrote it, trimmed; none for the workspace. Fails when the workspace cannot
// be prepared, and when the run cannot start, passes its time limit or is
// stopped with the turn (the transcript line then carries why).
Result<ToolOutput> shell_tool(const ToolContext& ctx, std::string_view command,
                              const std::optional<std::string>& cwd,
                              std::chrono::milliseconds limit = sandbox::kShellTimeLimit,
                              std::chrono::milliseconds approval_wait = kApprovalWait);

}  // namespace vorlen::tools
