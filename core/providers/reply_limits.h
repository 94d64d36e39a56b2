// How much one model reply may bring.
//
// A reply is held in memory while it arrives: its text, its tool calls'
// inputs, the line or event still being decoded, or the whole body of an
// answer that is not streamed. A server that never stops (a broken one, or
// a hostile one set as an endpoint) would otherwise take the machine's
// memory and leave its endless text in the chat. The bounds sit far above
// what a real model writes (the longest replies today are a few hundred
// thousand characters, about 1 MB; an output limit of 128,000 tokens is
// about half that) and far below the memory of any machine the program
// runs on. A reply that passes one fails its call like a reply cut off
// before its end, with a text that names the bound it passed; the transfer
// stops there, so nothing past the bound is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen::providers {

inline constexpr std::size_t kMiB = 1024 * 1024;

// Everything one answer brings, counted as decoded text: a whole streamed
// body (every event, every line, the text and the tool inputs in it), or a
// body that is not streamed (a whole reply or an error page), which meets
// the other bounds too (whole_answer.h). Twice the text bound, so that a
// reply of text hits the text bound, with its clearer message, first.
inline constexpr std::size_t kMaxReplyBytes = 16 * kMiB;
// The reply's own text (visible text and thinking together), in UTF-8 bytes.
inline constexpr std::size_t kMaxReplyText = 8 * kMiB;
// One tool call's input, as the JSON text the model writes (with its name).
inline constexpr std::size_t kMaxToolInput = 8 * kMiB;
// One line (chat completions) or one event (Messages API) still waiting for
// its end. A real event carries a few words, at most one whole tool call.
inline constexpr std::size_t kMaxEventBytes = 8 * kMiB;
// The tool calls of one reply, streamed or whole (each one costs memory of
// its own, whatever little text it brings, and each is run in its turn).
inline constexpr std::size_t kMaxToolCalls = 4096;

// The bounds one reading uses; tests make them small.
struct ReplyLimits {
  std::size_t reply_bytes = kMaxReplyBytes;
  std::size_t text_bytes = kMaxReplyText;
  std::size_t tool_input_bytes = kMaxToolInput;
  std::size_t event_bytes = kMaxEventBytes;
  std::size_t tool_calls = kMaxToolCalls;
};

// A size as the failure texts give it: "16 MB" for whole mebibytes, "64 KB"
// for whole kibibytes, else "1000 bytes".
std::string size_text(std::size_t bytes);

// The failure texts, each ending "and was stopped".
std::string reply_too_long(const ReplyLimits& limits);  // "the reply was longer than 16 MB ..."
std::string text_too_long(const ReplyLimits& limits);
std::string tool_input_too_long(const ReplyLimits& limits);
std::string line_too_long(const ReplyLimits& limits);
std::string event_too_long(const ReplyLimits& limits);
std::string too_many_tool_calls(const ReplyLimits& limits);

// The body of an answer that is not an event stream (a whole reply, or an
// error page), collected up to the reply bound.
class WholeBody {
 public:
  explicit WholeBody(const ReplyLimits& limits) : limits_(limits) {}
  // Appends a piece of the body; false, to end the transfer, when the body
  // would pass the bound (the piece is then not kept).
  bool take(std::string_view piece);
  const std::string& text() const { return text_; }
  // Gives back the body's memory once it was read.
  void release() { std::string().swap(text_); }
  // The failure text once the body passed the bound.
  const std::optional<std::string>& too_long() const { return too_long_; }

 private:
  ReplyLimits limits_;
  std::string text_;
  std::optional<std::string> too_long_;
};

}  // namespace vorlen::providers
