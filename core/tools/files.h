// The file tools (`read_file`, `write_file`, `edit_file`, `list_files`) and
// the approval wait that the file and shell tools share.
//
// A tool's path is resolved against the agent's workspace. Inside it (also
// once links are followed) the tool acts at once; elsewhere it acts at once
// only when the sandbox mode is "off" or a folder rule of the agent's project
// covers the path; otherwise it files a sandbox petition and waits for the
// human (`await_approval`), and the answer's text becomes its result. The
// side that answers the petition carries the approved operation out with
// `run_file_operation`, the same code the tools run.
//
// Only regular files are read or written, and reads are bounded, so a device,
// a pipe or a huge file can neither hang nor exhaust the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/tools/executor.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::tools {

// ---- Windows and edits (pure) ----

// Files up to this many bytes come back whole when no window is asked for.
inline constexpr std::size_t kWholeFileBytes = 8000;
inline constexpr std::int64_t kDefaultWindowLines = 400;
inline constexpr std::int64_t kMaxWindowLines = 2000;
inline constexpr std::size_t kMaxWindowChars = 120'000;
// The largest file the file tools read.
inline constexpr std::uintmax_t kMaxReadBytes = 32u << 20;

// The numbered window of a text: whole and unchanged when neither a start
// nor a count is given and it has at most 8,000 bytes; otherwise the lines
// from the start (1 by default, kept within 1 and the last line) for the
// count (400 by default, kept within 1 and 2,000), each as its number
// right-aligned in 5 places, two spaces and the line; at most 120,000
// characters; and, when lines lie before or after the window, the note
// "(lines a–b of n; read more with start_line)".
std::string read_window(std::string_view text, std::optional<std::int64_t> start_line,
                        std::optional<std::int64_t> line_count);

// The text with `old` replaced (every non-overlapping occurrence when `all`,
// else the one), and how many places; or the refusal the model reads. An
// edit whose text would pass kMaxReadBytes is refused before any of it is
// built: a short `old` found in every line of a large file, each place
// given a long `new`, would otherwise ask for terabytes, and the file
// would be one the tools can no longer read.
struct TextEdit {
  std::string text;
  std::int64_t count = 0;
};
std::variant<TextEdit, std::string> apply_text_edit(std::string_view text, std::string_view old,
                                                    std::string_view replacement, bool all);

// ---- The tools ----

// The longest the human is waited for.
inline constexpr std::chrono::milliseconds kApprovalWait{600'000};

// One of the four file tools for the calling agent. `name` selects the
// operation ("write_file", "read_file", "edit_file", any other lists).
// Fails when the workspace cannot be prepared, and when a write, the
// folders of a write or a listing fail; refusals and unreadable files are
// error results.
Result<ToolOutput> file_tool(const ToolContext& ctx, std::string_view name, const Json& input,
                             std::chrono::milliseconds approval_wait = kApprovalWait);

// Carries out one file operation on `target` (already allowed): the work of
// the tools, and of an approved petition. `path_sent` is the path as the
// agent wrote it, for the result texts; `input` holds the tool's arguments.
Result<ToolOutput> run_file_operation(CoreState& core, std::int64_t agent_id, std::string_view tool,
                                      const std::filesystem::path& target,
                                      std::string_view path_sent, const Json& input);

// ---- The approval wait ----

// The prefixes that mark the answer as a refusal (error flag set).
inline constexpr std::string_view kRefusalPrefixes[] = {"The human denied", "The human didn't"};

// Files a sandbox petition with `detail` and `ask`, shows the agent as
// waiting on the human ("asks: " + the label cut to 40 characters) and waits
// for the answer text, at most `wait`. The answer is the result (an error
// when it begins with a refusal prefix); without an answer in time the
// result is the held text, an error, and the petition stays open (a later
// answer reaches the agent as a new message). Fails when the petition cannot
// be stored, and when the turn is stopped meanwhile.
Result<ToolOutput> await_approval(const ToolContext& ctx, const Json& detail, std::string_view ask,
                                  std::string_view label,
                                  std::chrono::milliseconds wait = kApprovalWait);

// "Held: petition #<id> (<label>) is still waiting for the human. ..."
std::string held_text(std::int64_t petition_id, std::string_view label);

}  // namespace vorlen::tools
