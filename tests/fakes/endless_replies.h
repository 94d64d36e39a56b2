// Model replies without end, as a broken or hostile server at a model
// endpoint might send them: a stream of well-formed events that never
// stops, one line that never ends, a tool call's input that never closes,
// and a whole body that never ends. Each is written in the documented event
// formats of the two APIs and sent in pieces of about 16 KB, so that a
// client that does not stop reading takes as much as it is given.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tests/fakes/fake_server.h"

namespace vorlen::fakes::endless {

inline constexpr std::size_t kPiece = 16 * 1024;

// `head` once, then `unit(0)`, `unit(1)`, ... gathered into pieces of at
// least `kPiece` bytes, without end.
inline FakeResponse stream_of(std::string content_type, std::string head,
                              std::function<std::string(std::size_t)> unit) {
  FakeResponse r;
  r.content_type = std::move(content_type);
  if (!head.empty()) r.chunks.push_back(std::move(head));
  auto next = std::make_shared<std::size_t>(0);
  r.more = [unit = std::move(unit), next](std::size_t) {
    std::string piece;
    while (piece.size() < kPiece) piece += unit((*next)++);
    return piece;
  };
  return r;
}

inline FakeResponse event_stream(std::string head, std::string unit) {
  return stream_of("text/event-stream", std::move(head),
                   [unit = std::move(unit)](std::size_t) { return unit; });
}

// ---- Messages API ----

inline const std::string kAnthropicStart =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_01Endless","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})"
    "\n\n";

inline std::string anthropic_block_start(std::string_view block) {
  return "event: content_block_start\n"
         R"(data: {"type":"content_block_start","index":0,"content_block":)" +
         std::string(block) + "}\n\n";
}

// Text deltas of `size` letters each.
inline FakeResponse anthropic_text(std::size_t size = 100) {
  return event_stream(
      kAnthropicStart + anthropic_block_start(R"({"type":"text","text":""})"),
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
          std::string(size, 'a') + "\"}}\n\n");
}

// Thinking deltas: nothing of them is shown, all of them are kept.
inline FakeResponse anthropic_thinking(std::size_t size = 100) {
  return event_stream(
      kAnthropicStart + anthropic_block_start(R"({"type":"thinking","thinking":""})"),
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" +
          std::string(size, 't') + "\"}}\n\n");
}

// A tool call whose input JSON text never closes, `size` letters a piece.
inline FakeResponse anthropic_tool_input(std::size_t size = 100) {
  return event_stream(
      kAnthropicStart +
          anthropic_block_start(
              R"({"type":"tool_use","id":"toolu_01Endless","name":"write_file","input":{}})") +
          "event: content_block_delta\n"
          R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"a.md\", \"content\": \""}})"
          "\n\n",
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
          std::string(size, 'b') + "\"}}\n\n");
}

// Pings, and nothing else, for ever.
inline FakeResponse anthropic_pings() {
  return event_stream(kAnthropicStart, "event: ping\ndata: {\"type\": \"ping\"}\n\n");
}

// One text delta whose data line never ends.
inline FakeResponse anthropic_line() {
  return event_stream(
      kAnthropicStart + anthropic_block_start(R"({"type":"text","text":""})") +
          "event: content_block_delta\n"
          R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")",
      std::string(1024, 'c'));
}

// ---- Chat completions ----

inline std::string chat_data(std::string_view delta) {
  return R"(data: {"id":"chatcmpl-Endless","object":"chat.completion.chunk","created":1765650000,"model":"gpt-5.5","choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":null}]})" + "\n\n";
}

// Content deltas of `size` letters each.
inline FakeResponse chat_text(std::size_t size = 100) {
  return event_stream(chat_data(R"({"role":"assistant","content":""})"),
                      chat_data(R"({"content":")" + std::string(size, 'a') + "\"}"));
}

// A tool call whose argument string never closes, `size` letters a piece.
inline FakeResponse chat_tool_arguments(std::size_t size = 100) {
  return event_stream(
      chat_data(
          R"({"tool_calls":[{"index":0,"id":"call_Endless","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"a.md\",\"content\":\""}}]})"),
      chat_data(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + std::string(size, 'b') +
                "\"}}]}"));
}

// A new tool call in every chunk, each with a name and nothing else.
inline FakeResponse chat_tool_calls() {
  return stream_of("text/event-stream", "", [](std::size_t n) {
    return chat_data(R"({"tool_calls":[{"index":)" + std::to_string(n) +
                     R"(,"function":{"name":"ls"}}]})");
  });
}

// Comment lines, as a server keeping the connection alive writes them.
inline FakeResponse chat_keep_alive() { return event_stream("", ": keep-alive\n\n"); }

// One content chunk whose data line never ends.
inline FakeResponse chat_line() {
  return event_stream(R"(data: {"choices":[{"index":0,"delta":{"content":")",
                      std::string(1024, 'c'));
}

// ---- Either ----

// A whole (not streamed) JSON body that never ends.
inline FakeResponse whole_body() {
  return stream_of("application/json", R"({"content":[{"type":"text","text":")",
                   [](std::size_t) { return std::string(1024, 'w'); });
}

}  // namespace vorlen::fakes::endless
