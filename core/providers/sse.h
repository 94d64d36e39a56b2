// Reading a server-sent event stream as its bytes arrive: the UTF-8 decoding
// that runs across the pieces of a body, and the cutting of the decoded text
// into the payloads of its "data:" lines.
//
// Both model clients read their streamed replies through `SseDecoder`; they
// differ in framing. The chat-completions client takes every data line as
// soon as its line feed arrives (`Framing::Lines`); the Messages client takes
// the data lines of an event once the blank line that ends the event has
// arrived (`Framing::Events`), so an event cut off by the end of the body is
// never acted on. A line ends at a line feed; a carriage return before it
// belongs to the line end, so streams written with CR LF line ends (which
// the event-stream format allows) read like those written with LF alone.
//
// Field names are matched exactly ("data:", lower case, no space before the
// colon); event names, ids, comments and other fields are skipped, since both
// APIs carry the event's type inside its JSON. Data lines are never joined:
// each one is one payload.
//
// The decoder holds a bounded amount: past `max_total` decoded bytes in all,
// or when the line (or event) still waiting for its end passes
// `max_pending`, it stops like `on_data` asking it to, drops what it holds,
// and says which bound was passed; the reader then ends the transfer.
//
// Not thread-safe: one decoder belongs to one streamed reply.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/http/http.h"
#include "core/providers/reply_limits.h"

namespace vorlen::providers {

// Decodes UTF-8 that arrives in pieces: whole characters pass through, the
// bytes of a character cut at the end of a piece wait for the next piece,
// and each invalid sequence (its longest valid-looking start) becomes U+FFFD.
class Utf8Stream {
 public:
  // Appends the decoded text of `bytes` to `out`.
  void decode(std::string_view bytes, std::string& out);
  // Appends U+FFFD for bytes still waiting (a body that ended mid-character).
  void flush(std::string& out);

 private:
  std::string pending_;  // at most 3 bytes of a cut character
};

// Whether an answer is to be read as an event stream: a 2xx status and a
// Content-Type of visible ASCII and tabs that mentions "event-stream"
// anywhere (a charset parameter does not matter).
bool is_event_stream_answer(long status, const HttpHeaders& headers);

// The white space the decoder trims: space, tab, CR, LF, VT and FF.
std::string_view trim_ascii(std::string_view text);

class SseDecoder {
 public:
  enum class Framing { Lines, Events };

  // Receives one payload: the rest of a data line after "data:", trimmed.
  // Returning false stops the decoder: nothing more is taken from this body.
  using OnData = std::function<bool(std::string_view payload)>;

  // Which bound stopped the decoder, if one did.
  enum class Overflow { none, total, pending };

  explicit SseDecoder(Framing framing, std::size_t max_total = kMaxReplyBytes,
                      std::size_t max_pending = kMaxEventBytes)
      : framing_(framing), max_total_(max_total), max_pending_(max_pending) {}

  // Takes the next piece of body bytes; calls `on_data` for every payload it
  // completes, in order.
  void feed(std::string_view bytes, const OnData& on_data);

  // True once `on_data` asked to stop, or a bound was passed.
  bool stopped() const { return stopped_; }
  Overflow overflow() const { return overflow_; }

 private:
  // Handles the complete lines in text_[scan_, ...); leaves an unfinished
  // line (and, for events, an unfinished event) in the buffer.
  void take_lines(const OnData& on_data);

  // Ends the reading at a bound: nothing more is held or taken.
  void stop_at(Overflow which);

  Framing framing_;
  std::size_t max_total_;
  std::size_t max_pending_;
  Utf8Stream utf8_;
  std::string text_;          // decoded text not yet consumed
  std::size_t scan_ = 0;      // where the current line begins
  std::size_t searched_ = 0;  // text before this holds no line feed past scan_
  std::size_t block_ = 0;     // Events: where the current event's lines begin
  std::size_t total_ = 0;     // decoded bytes taken in all
  bool stopped_ = false;
  Overflow overflow_ = Overflow::none;
};

}  // namespace vorlen::providers
