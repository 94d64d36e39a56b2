// The terminal transcript: the newest 400 lines of the commands run for the
// agents (by the agents, by their allow rules, after the human's approval,
// or typed by the human into the terminal panel), kept in the core state's
// `term_log` and announced with the "terminal" event each time a line opens
// or finishes.
//
// A line opens with its command (output, code and note empty) and is
// finished once with what the run gave; a line that scrolled out in the
// meantime is not finished and not announced again. Every operation takes
// the transcript's own lock for a short section and never fails.
//
// Also `terminal_run`, the human's command typed into the terminal panel: it
// always runs in the agent's workspace under the sandbox with the reduced
// environment, whatever the `sandbox_mode` setting says.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/sandbox/sandbox.h"
#include "core/state/term_log.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::terminal {

// The output a line keeps at most (characters); a longer one is cut with
// " …".
inline constexpr std::size_t kMaxOutputChars = 12'000;

// Appends an open line (next id, local "%H:%M:%S", the agent, who ran it,
// the command), drops the oldest beyond 400, announces it; gives its id.
std::uint64_t terminal_start(CoreState& state, std::int64_t agent_id, std::string_view slug,
                             std::string_view by, std::string_view command);

// Fills in the line (the output, none for no output, cut to 12,000
// characters; the code; the note) and gives it, or none when it is no
// longer among the kept lines. Does not announce it.
std::optional<TermLine> update_term_line(TermLog& log, std::uint64_t id,
                                         std::optional<std::string_view> output,
                                         std::optional<std::int32_t> code,
                                         std::optional<std::string> note);

// `update_term_line`, then the "terminal" event when the line was found.
void terminal_finish(CoreState& state, std::uint64_t id, std::optional<std::string_view> output,
                     std::optional<std::int32_t> code, std::optional<std::string> note);

// A copy of the transcript, oldest line first.
std::vector<TermLine> terminal_lines(CoreState& state);

// The output a terminal line shows: standard output, then, when standard
// error holds more than white space, a line feed (unless standard output is
// empty or already ends with one) and the whole standard error.
std::string terminal_output(const sandbox::CommandOutput& out);

// The human's command from the terminal panel, run in the agent's workspace
// under the sandbox (the mode "restricted" whatever the settings say, the
// reduced environment), recorded as a line by "you". Fails with "type a
// command" for a blank command, the store's error for an unknown agent, the
// file system's error when the workspace cannot be made (nothing recorded in
// these three cases), and "the terminal lost that line" when the line
// scrolled out before the answer. A run that cannot start or passes the time
// limit is not a failure: the finished line carries it as its note.
Result<TermLine> terminal_run(CoreState& state, std::int64_t agent_id, std::string_view command,
                              std::chrono::milliseconds limit = sandbox::kShellTimeLimit);

}  // namespace vorlen::terminal
