// One agent turn run through a coding-agent program.
//
// For an agent whose model is served by Claude Code ("claude-code:"), Codex
// ("chatgpt:") or Gemini CLI ("gemini:"), the turn loop hands the whole turn
// here after it has stored the incoming message. The program does the tool
// loop itself, calling the agent's tools back through the local MCP endpoint
// under a bearer token minted for this run. This is the frame around one
// program run: the allowance check, the program's stored session for this
// conversation, the endpoint and the token, the live stream, the launch
// (chosen by provider), and afterwards the program's session id, the trace
// line, the cost, and the stored and announced answer.
//
// A run stopped by its cancellation (the agent's worker stops the turn)
// kills the program, releases the token, stores nothing and emits no
// "stream_end"; the launch's own guards remove what it wrote for the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/agents/seams.h"
#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/claude_code/launch.h"
#include "core/platform/data_dir.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::claude_code {

// The launch of each program.
struct Launches {
  Launch claude_code;
  Launch codex;
  Launch gemini;
};

// Where the program's own session id for a conversation session is kept:
// "cc:<session>" for Claude Code, "<provider>:<session>" for the others.
std::string cli_session_key(std::string_view provider, std::int64_t session_id);

// The per-agent folder of a Codex or Gemini CLI run of an agent whose village
// owns its id (`agent_program_folder` gives that of any agent):
// <data folder>/accounts/<provider>/<agent id>.
std::filesystem::path agent_cli_folder(const Paths& paths, std::string_view provider,
                                       std::int64_t agent_id);

// Runs the turn; see the top of this file.
Result<agents::CodingAnswer> run_coding_cli(const std::shared_ptr<CoreState>& state,
                                            const agents::CodingRun& run, const CancelToken& cancel,
                                            const Launches& launches);

}  // namespace vorlen::claude_code
