// A loopback stand-in for the Anthropic Messages API.
//
// It answers POST /v1/messages like the service: it checks the
// "anthropic-version" header (400 when wrong) and, when a key is expected,
// "x-api-key" (401 when wrong), then gives the next scripted answer, or,
// with none queued, a reply whose text is `default_text` ("hello"), streamed
// as the documented events when the request asked for a stream and as one
// message object otherwise. GET /v1/models makes the same two checks and
// lists one model.
//
// The builders below write the documented formats: message objects, event
// streams (LF or CR LF line ends, optionally cut into pieces at any byte),
// error bodies, overloaded answers (529), error events inside a stream, and
// the HTML error page a proxy in front of the API may answer with.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace vorlen::fakes {

// Token counts of a scripted Anthropic reply.
struct FakeUsage {
  std::uint64_t input = 10;
  std::uint64_t output = 5;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;
};

class AnthropicFake {
 public:
  explicit AnthropicFake(FakeServer::Tls tls = FakeServer::Tls::Off);

  // The address to put in `[anthropic] base_url`.
  std::string base_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }

  // Requests without exactly this key are refused with 401.
  void expect_key(std::string key);
  // The text of the default reply.
  void set_default_text(std::string text);
  // Queues an answer for the next request.
  void push(FakeResponse answer);

  std::vector<FakeRequest> requests() const { return server_.requests(); }

  // ---- Builders ----

  using Usage = FakeUsage;

  // A whole message object with one text item (none when `text` is empty).
  static std::string message_json(std::string_view text,
                                  std::string_view model = "claude-sonnet-4-6",
                                  std::string_view stop_reason = "end_turn", Usage usage = {});
  static FakeResponse message(std::string_view text, std::string_view model = "claude-sonnet-4-6",
                              std::string_view stop_reason = "end_turn", Usage usage = {});

  // One event: "event: <type>" and "data: <json>" lines and a blank line,
  // with `eol` as every line end.
  static std::string event(std::string_view type, std::string_view json,
                           std::string_view eol = "\n");
  // The events of a reply whose text arrives in `pieces`: message_start,
  // content_block_start, a text_delta per piece, content_block_stop,
  // message_delta with the stop reason and output tokens, message_stop.
  static std::vector<std::string> text_events(const std::vector<std::string>& pieces,
                                              std::string_view model = "claude-sonnet-4-6",
                                              std::string_view stop_reason = "end_turn",
                                              Usage usage = {}, std::string_view eol = "\n");
  // The events of a reply that calls one tool: a tool_use block whose input
  // (JSON text) arrives in two input_json_delta pieces, stop reason tool_use.
  static std::vector<std::string> tool_use_events(std::string_view id, std::string_view name,
                                                  const std::string& input_json,
                                                  std::string_view model = "claude-sonnet-4-6");
  // The events of a reply that calls several tools, one tool_use block each,
  // in the order given.
  struct ToolCall {
    std::string id;
    std::string name;
    std::string input_json;
  };
  static std::vector<std::string> tool_use_events(const std::vector<ToolCall>& calls,
                                                  std::string_view model = "claude-sonnet-4-6");
  // An error event inside a stream.
  static std::string error_event(std::string_view type, std::string_view message,
                                 std::string_view eol = "\n");
  // A 200 event stream of the events, each event one piece (`gap` apart).
  static FakeResponse stream(std::vector<std::string> events, std::chrono::milliseconds gap = {});
  // The same bytes cut into pieces of `size` bytes, whatever they hold.
  static FakeResponse stream_cut(const std::vector<std::string>& events, std::size_t size);

  // {"type":"error","error":{"type":...,"message":...}} with the status.
  static FakeResponse error(int status, std::string_view type, std::string_view message);
  // 529 overloaded_error, as the service answers when it is busy.
  static FakeResponse overloaded();
  // An HTML page with the status (a proxy's error page).
  static FakeResponse html_page(int status);

 private:
  FakeResponse answer(const FakeRequest& request);
  FakeResponse models(const FakeRequest& request);

  FakeServer server_;
  mutable std::mutex mutex_;
  std::deque<FakeResponse> queued_;
  std::optional<std::string> key_;
  std::string default_text_ = "hello";
};

}  // namespace vorlen::fakes
