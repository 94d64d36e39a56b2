// A loopback stand-in for an OpenAI-compatible chat-completions server, and
// for a local Ollama server (which offers the same endpoint under "/v1" and
// its model list at "/api/tags").
//
// It answers POST /v1/chat/completions: when a key is expected, requests
// without "Authorization: Bearer <key>" get 401; then the next scripted
// answer, or, with none queued, a reply whose text is `default_text`
// ("hello"), streamed as "data:" chunks ending in "data: [DONE]" when the
// request asked for a stream, and as one chat-completion body otherwise.
//
// The builders write the documented chunk formats, including a usage chunk
// with empty choices, tool-call pieces, error chunks inside a stream, error
// bodies and HTML error pages.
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

class OpenAiFake {
 public:
  explicit OpenAiFake(FakeServer::Tls tls = FakeServer::Tls::Off);

  // The address to put in `[openai] base_url` ("<server>/v1").
  std::string base_url() const { return server_.base_url() + "/v1"; }
  // The address to put in `[ollama] base_url` (the server itself).
  std::string ollama_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }

  void expect_key(std::string key);
  void set_default_text(std::string text);
  void push(FakeResponse answer);

  std::vector<FakeRequest> requests() const { return server_.requests(); }

  // ---- Builders ----

  // One "data: <json>" line and a blank line.
  static std::string data(std::string_view json, std::string_view eol = "\n");
  static std::string done(std::string_view eol = "\n");  // "data: [DONE]"
  // A chunk whose first choice's delta carries `content`.
  static std::string content_chunk(std::string_view content);
  // A chunk with one tool-call piece; empty texts are left out.
  static std::string tool_call_chunk(std::optional<std::uint64_t> index, std::string_view id,
                                     std::string_view name, std::string_view arguments);
  // A chunk with the finish reason and an empty delta.
  static std::string finish_chunk(std::string_view reason);
  // A chunk with empty choices and the usage.
  static std::string usage_chunk(std::uint64_t prompt, std::uint64_t completion);
  // An error chunk, as servers report a failure in the middle of a stream.
  static std::string error_chunk(std::string_view message);

  // A 200 event stream of the lines, each line one piece.
  static FakeResponse stream(std::vector<std::string> lines, std::chrono::milliseconds gap = {});
  // The reply `pieces` as a whole stream: content chunks, finish "stop", the
  // usage chunk and "[DONE]".
  static std::vector<std::string> text_lines(const std::vector<std::string>& pieces,
                                             std::uint64_t prompt = 10,
                                             std::uint64_t completion = 5);
  // A whole chat-completion body with the text.
  static FakeResponse completion(std::string_view text, std::uint64_t prompt = 10,
                                 std::uint64_t completion = 5);
  // {"error":{"message":...,"type":...}} with the status.
  static FakeResponse error(int status, std::string_view message);
  static FakeResponse html_page(int status);

 private:
  FakeResponse answer(const FakeRequest& request);

  FakeServer server_;
  mutable std::mutex mutex_;
  std::deque<FakeResponse> queued_;
  std::optional<std::string> key_;
  std::string default_text_ = "hello";
};

}  // namespace vorlen::fakes
