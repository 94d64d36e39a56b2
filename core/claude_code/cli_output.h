// Reading a coding-agent program's output while it runs.
//
// The programs print one JSON document per line on standard output and their
// complaints on standard error. The reader hands every output line, decoded
// as UTF-8 (invalid bytes replaced) and without its line end, to two
// consumers: the program's live-text handler, whose texts go to the stream
// channel so the interface shows the growing answer, and the program's
// output fold, which keeps what the finished run is made of. Output is folded
// line by line rather than collected: only the first bytes of standard output
// (for failure texts) and the first megabyte of standard error are kept.
//
// A program we start is outside input, as a model server's answer is, and
// one that never stops printing (a broken one, or one taken over) is ended
// at the same bounds: the answer's text, one line, and the whole output of
// the run. Past one the reading stops, the caller drops the program (which
// kills its process group) and the run fails with a text that names the
// bound. The growing text is not copied out for every line that adds to
// it: it goes on the stream channel at most every 100 ms, further apart once
// it passes a megabyte, as the stream forwarder sends it on.
//
// Standard error is read in the same wait as standard output, so neither
// pipe ever fills up while the other is waited for.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/platform/child_stream.h"
#include "core/providers/providers.h"
#include "core/providers/reply_limits.h"

namespace vorlen::claude_code {

// What a finished launch hands to the run.
struct CliReply {
  std::string text;
  std::string session_id;  // the program's own session id, or empty
  providers::Usage usage;
  double cost = 0;  // dollars as the program reported them (Claude Code only)
  bool operator==(const CliReply&) const = default;
};

// How much of standard output is kept for failure texts, and of standard
// error at all.
inline constexpr std::size_t kKeptOutputHead = 4096;
inline constexpr std::size_t kKeptErrorText = 1u << 20;

// ---- Bounds ----

// The answer's text: the message the program is writing (its live text)
// and the answer a finished run hands back, in UTF-8 bytes.
inline constexpr std::size_t kMaxCliText = providers::kMaxReplyText;
// One line of either stream, its line end included. A line may carry a
// whole answer (Claude Code's result line, a Codex agent message, Gemini
// CLI's single object), so it is bounded as a whole answer is: twice the
// text bound, so that an answer's text meets the clearer text bound first.
inline constexpr std::size_t kMaxCliLine = providers::kMaxReplyBytes;
// Both streams of one run together. A run is many answers and the tool
// results the program prints back, every line wrapped in an event of a few
// hundred bytes (Claude Code's partial messages take about fourteen times
// their text), so a long run prints far more than one answer brings.
inline constexpr std::size_t kMaxCliOutput = 64 * providers::kMiB;
static_assert(kMaxCliLine <= kMaxChildLine, "a line at the bound comes back whole");

// The reader stopped at a bound; the payload of its error.
struct CliOutputStopped {};

// The failure texts, each ending "and was stopped".
std::string cli_text_too_long();    // "the reply's text was longer than 8 MB ..."
std::string cli_line_too_long();    // "a line of the program's output was longer than 16 MB ..."
std::string cli_output_too_long();  // "the program's output was longer than 64 MB ..."
// An error of one of those texts.
Error cli_stopped(std::string text);

// What the reader keeps besides what the fold took.
struct CliOutput {
  std::string out_head;  // the first kKeptOutputHead bytes of standard output
  std::string err;       // standard error, at most kKeptErrorText bytes
};

// Turns output lines (without their line ends) into the run's reply.
class OutputFold {
 public:
  virtual ~OutputFold() = default;
  // The program's name as its failure texts begin ("Claude Code").
  virtual std::string_view label() const = 0;
  // Takes one line; an error (a text past its bound, `cli_stopped`) ends
  // the reading.
  virtual Status line(std::string_view line) = 0;
  // The reply once the output has ended, or the failure text for the human.
  // `out` is the start of standard output, `err` standard error.
  virtual Result<CliReply> finish(std::string_view out, std::string_view err) = 0;
};

// A program's live-text handler: folds one line into the text shown while
// the program works. It gives that text when the line changed it (the text
// stays the handler's own; the reader copies it when it sends it), null when
// the line did not, or an error that ends the reading (`cli_stopped`).
using LiveText = std::function<Result<const std::string*>(std::string_view line)>;

// What a handler gives after a line: null when the line did not change the
// text, else the text, or the text bound's error when it is past it.
Result<const std::string*> live_text_after(bool changed, const std::string& text);

// The reader's time limit passed; the payload of its error.
struct CliTimedOut {};

// Reads the started program to the end of its output: each standard-output
// line goes to `live` (its text is sent on `stream` when there is one, at
// most every 100 ms and further apart past a megabyte, the newest text
// last; a closed receiver drops it) and then to `fold`; standard error is
// kept. Then waits for the program to exit, its status not looked at.
// `until` fails with `CliTimedOut`, `cancel` with `ChildCancelled`, and a
// bound passed (by a line, the whole output, or a text the handler or the
// fold refused) with `CliOutputStopped`, its text after the fold's label
// ("Claude Code: the reply's text was longer than 8 MB and was stopped");
// the caller then drops the child, which kills it.
Result<CliOutput> read_cli_output(StreamChild& child, const LiveText& live,
                                  const std::optional<providers::StreamSender>& stream,
                                  OutputFold& fold, std::optional<SteadyTime> until = std::nullopt,
                                  const CancelToken* cancel = nullptr);

// The text of one output line: decoded as UTF-8 with invalid bytes replaced
// and every carriage return and line feed cut from its end.
std::string output_line_text(std::string_view bytes);

// Feeds a whole collected output to `fold`, split at line feeds (a carriage
// return before one dropped, a last line without one included), and
// finishes it: the same reply the reader's fold gives for those bytes, the
// same failure when a line, the whole output or a text passes its bound.
Result<CliReply> fold_whole_output(OutputFold& fold, std::string_view out, std::string_view err);

// A JSON document read from program output: nested at most 128 deep, nothing
// but white space after it; none when it does not parse.
std::optional<Json> parse_output_json(std::string_view text);

// A non-negative integer member of `object`, else 0 (missing, negative,
// fractional or not a number).
std::uint64_t count_of(const Json& object, std::string_view key);
// The member when `object` is an object holding a string there.
const std::string* string_member(const Json& object, std::string_view key);

}  // namespace vorlen::claude_code
