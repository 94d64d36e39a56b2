// Reading a coding-agent program's output while it runs.
//
// The programs print one JSON document per line on standard output and their
// complaints on standard error. The reader hands every output line, decoded
// as UTF-8 (invalid bytes replaced) and without its line end, to two
// consumers: the program's live-text handler, whose texts go to the stream
// channel so the interface shows the growing answer, and the program's
// output fold, which keeps what the finished run is made of. Output is folded
// line by line rather than collected, so a program that prints without end
// cannot exhaust memory: only the first bytes of standard output (for
// failure texts) and the first megabyte of standard error are kept.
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

// What the reader keeps besides what the fold took.
struct CliOutput {
  std::string out_head;  // the first kKeptOutputHead bytes of standard output
  std::string err;       // standard error, at most kKeptErrorText bytes
};

// Turns output lines (without their line ends) into the run's reply.
class OutputFold {
 public:
  virtual ~OutputFold() = default;
  virtual void line(std::string_view line) = 0;
  // The reply once the output has ended, or the failure text for the human.
  // `out` is the start of standard output, `err` standard error.
  virtual Result<CliReply> finish(std::string_view out, std::string_view err) = 0;
};

// A program's live-text handler: the text to send on the stream channel for
// this line, if any.
using LiveText = std::function<std::optional<std::string>(std::string_view line)>;

// The reader's time limit passed; the payload of its error.
struct CliTimedOut {};

// Reads the started program to the end of its output: each standard-output
// line goes to `live` (a text it gives is sent on `stream` when there is
// one; a closed receiver drops it) and then to `fold`; standard error is
// kept. Then waits for the program to exit, its status not looked at.
// `until` fails with `CliTimedOut` and `cancel` with `ChildCancelled`; the
// caller then drops the child, which kills it.
Result<CliOutput> read_cli_output(StreamChild& child, const LiveText& live,
                                  const std::optional<providers::StreamSender>& stream,
                                  OutputFold& fold, std::optional<SteadyTime> until = std::nullopt,
                                  const CancelToken* cancel = nullptr);

// The text of one output line: decoded as UTF-8 with invalid bytes replaced
// and every carriage return and line feed cut from its end.
std::string output_line_text(std::string_view bytes);

// Feeds a whole collected output to `fold`, split at line feeds (a carriage
// return before one dropped, a last line without one included), and
// finishes it: the same reply the reader's fold gives for those bytes.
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
