// Claude Code as a provider: the program's stream-json output read while it
// runs and after it has finished, its arguments and configuration file, the
// launch of one turn, and whether it is installed and signed in.
//
// Tool calls do not travel through the output: the program calls the agent's
// tools through the local MCP endpoint (mcp.h), which stores and announces
// each call. Of the output only the partial-message text deltas (shown live)
// and the final result line (the stored answer, usage and cost) are used.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/claude_code/cli_output.h"
#include "core/claude_code/launch.h"
#include "core/providers/providers.h"

namespace vorlen::claude_code {

// ---- Output ----

// Claude Code's live-text handler: follows the partial-message events and
// keeps in `running` the text of the message being written. True when a
// text delta arrived (even one that added nothing), false otherwise. The
// launch bounds `running` with `live_text_after`.
bool claude_stream_text(std::string_view line, std::string& running);

// The fold of a finished run: the first result line makes the reply or the
// failure text. A result text past the text bound ends the reading.
class ClaudeResultFold : public OutputFold {
 public:
  std::string_view label() const override { return "Claude Code"; }
  Status line(std::string_view line) override;
  Result<CliReply> finish(std::string_view out, std::string_view err) override;

 private:
  std::optional<Json> result_;
};

// The same over a whole collected output.
Result<CliReply> claude_final_result(std::string_view out, std::string_view err);

inline constexpr std::string_view kClaudeSignInExpired =
    "Claude Code's sign-in has expired. Run `claude auth login` in a terminal, then try again.";
inline constexpr std::string_view kClaudeMissing =
    "Claude Code isn't installed (npm install -g @anthropic-ai/claude-code), or set VORLEN_CLAUDE";

// ---- Launch ----

// The arguments after the program's path; `system` is the file holding the
// system prompt.
std::vector<std::string> claude_args(const LaunchInput& in, const std::filesystem::path& config,
                                     const std::filesystem::path& system);

// The configuration file's content: one compact JSON text naming the
// endpoint and carrying the token.
std::string claude_mcp_config(std::uint16_t port, std::string_view token);

// Runs one turn through Claude Code. The configuration file (in the
// temporary folder, mode 0600, made new) is gone when this returns, however
// it returns. No time limit of its own: it lasts until the program closes its
// output, its output passes a bound (cli_output.h) or `in.cancel` fires; the
// last two kill the program.
Result<CliReply> launch_claude_code(LaunchInput& in);

// ---- Presence ----

bool claude_installed();

// How long the status command may take, and how long an answer it gave is
// reused.
struct ClaudeStatusTimings {
  std::chrono::milliseconds status_limit{6000};
  std::chrono::seconds cache_life{30};
};
void set_claude_status_timings(ClaudeStatusTimings t);

// Whether Claude Code is signed in: "auth status" (bounded, killed at its
// limit) says {"loggedIn": true}; an answer from it is cached unless
// `fresh`. When the command gives no answer, the "oauthAccount" of
// ~/.claude.json decides (not cached).
bool claude_signed_in(bool fresh);

}  // namespace vorlen::claude_code
