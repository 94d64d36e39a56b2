// Whole (not streamed) model answers as a broken or hostile server might
// send them: a plain JSON body of countless small tool calls, or of more
// text than a reply may bring, written in each API's own form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/fakes/fake_server.h"

namespace vorlen::fakes::whole {

// The n-th call's id, at least six digits.
inline std::string call_id(std::string_view prefix, std::size_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return std::string(prefix) + digits;
}

// A Messages API message: `text` (when not empty) and then `calls` calls of
// "list_files", about 80 bytes each (120,000 of them make 10 MB), the last
// one's input `input_letters` longer.
inline std::string messages_body(std::size_t calls, std::string_view text = "",
                                 std::size_t input_letters = 0) {
  std::string body =
      R"({"id":"msg_01Whole","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[)";
  if (!text.empty()) body += R"({"type":"text","text":")" + std::string(text) + "\"}";
  for (std::size_t i = 0; i < calls; ++i) {
    if (i > 0 || !text.empty()) body += ',';
    body += R"({"type":"tool_use","id":")" + call_id("toolu_", i) +
            R"(","name":"list_files","input":{"path":"notes)" +
            (i + 1 == calls ? std::string(input_letters, 'p') : std::string()) + "\"}}";
  }
  body +=
      R"(],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":900}})";
  return body;
}

// A chat completion: `text` as its content and then `calls` calls of
// "list_files", the last one's arguments `argument_letters` longer.
inline std::string chat_body(std::size_t calls, std::string_view text = "",
                             std::size_t argument_letters = 0) {
  std::string body =
      R"({"id":"chatcmpl-Whole","object":"chat.completion","created":1765650000,"model":"gpt-5.5","choices":[{"index":0,"message":{"role":"assistant","content":")" +
      std::string(text) + "\"";
  if (calls > 0) {
    body += R"(,"tool_calls":[)";
    for (std::size_t i = 0; i < calls; ++i) {
      if (i > 0) body += ',';
      body +=
          R"({"id":")" + call_id("call_", i) +
          R"(","type":"function","function":{"name":"list_files","arguments":"{\"path\":\"notes)" +
          (i + 1 == calls ? std::string(argument_letters, 'p') : std::string()) + R"(\"}"}})";
    }
    body += ']';
  }
  body +=
      R"(},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":900}})";
  return body;
}

// The body as a plain JSON answer of `status`. Its type names its
// character set, as many servers write it, which also keeps the stand-in
// from compressing megabytes for each answer.
inline FakeResponse answer(std::string body, int status = 200) {
  FakeResponse r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = std::move(body);
  return r;
}

}  // namespace vorlen::fakes::whole
