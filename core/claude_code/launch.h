// What the three launches of the coding-agent programs share: their input,
// the form of a failed start, the guard that removes a file on every way
// out, and the time limit of the Codex and Gemini CLI runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/claude_code/cli_output.h"
#include "core/platform/child_stream.h"
#include "core/providers/providers.h"

namespace vorlen::claude_code {

// What a launch is given by the run frame (coding_run.h).
struct LaunchInput {
  std::string model;  // with its provider prefix
  std::string system;
  std::string prompt;
  std::string effort;
  std::optional<std::string> session;  // the program's stored session id
  std::uint16_t port = 0;              // the local MCP endpoint
  std::string token;                   // this run's bearer token
  std::filesystem::path folder;        // the program's working folder
  // The sending end of the stream channel; the launch drops it before it
  // returns.
  std::optional<providers::StreamSender> stream;
  CancelToken cancel;  // fires when the run is stopped
};

using Launch = std::function<Result<CliReply>(LaunchInput& in)>;

// How long a Codex or Gemini CLI run may read its program's output (Claude
// Code has no limit). Tests shorten it.
inline constexpr std::chrono::milliseconds kCliRunLimit{1'800'000};
void set_cli_run_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds cli_run_limit();

// Starts the program; a failed start is "running <path>" with the system's
// text as its cause.
Result<StreamChild> start_cli(const StreamChildSpec& spec);

// Removes its file when it goes; a failed removal is ignored.
class RemoveOnDrop {
 public:
  explicit RemoveOnDrop(std::filesystem::path p) : path_(std::move(p)) {}
  RemoveOnDrop(const RemoveOnDrop&) = delete;
  RemoveOnDrop& operator=(const RemoveOnDrop&) = delete;
  ~RemoveOnDrop() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlen::claude_code
