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
// Not thread-safe: one decoder belongs to one streamed reply.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/http/http.h"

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

  explicit SseDecoder(Framing framing) : framing_(framing) {}

  // Takes the next piece of body bytes; calls `on_data` for every payload it
  // completes, in order.
  void feed(std::string_view bytes, const OnData& on_data);

  // True once `on_data` asked to stop.
  bool stopped() const { return stopped_; }

 private:
  // Handles the complete lines in text_[scan_, ...); leaves an unfinished
  // line (and, for events, an unfinished event) in the buffer.
  void take_lines(const OnData& on_data);

  Framing framing_;
  Utf8Stream utf8_;
  std::string text_;       // decoded text not yet consumed
  std::size_t scan_ = 0;   // where the search for the next line feed resumes
  std::size_t block_ = 0;  // Events: where the current event's lines begin
  bool stopped_ = false;
};

}  // namespace vorlen::providers
