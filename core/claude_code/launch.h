// What the three launches of the coding-agent programs share: their input,
// the form of a failed start, the guards that remove a file and close the
// stream on every way out, the time limit of the Codex and Gemini CLI runs,
// and the bounded short commands (a status, a help text) whose answers the
// presence checks keep for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
Result<StreamChild> start_cli(const StreamChildSpec& cmd);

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

// Drops the run's stream sender when it goes, so that the stream closes
// however a launch ends.
class DropStreamOnExit {
 public:
  explicit DropStreamOnExit(std::optional<providers::StreamSender>& stream) : stream_(stream) {}
  DropStreamOnExit(const DropStreamOnExit&) = delete;
  DropStreamOnExit& operator=(const DropStreamOnExit&) = delete;
  ~DropStreamOnExit() { stream_.reset(); }

 private:
  std::optional<providers::StreamSender>& stream_;
};

// Runs a short command of a program (its status, its help) within `limit`:
// each line of standard output goes to `on_out` as read (standard error is
// read and dropped), then its exit code comes back. None when it did not
// start, ran past the limit (it is killed) or its exit could not be read.
std::optional<int> run_short_command(const StreamChildSpec& cmd, std::chrono::milliseconds limit,
                                     const std::function<void(const std::string&)>& on_out = {});

// A yes/no answer of a status command kept for a while, beside the timings
// that bound the command (`status_limit`) and the keeping (`cache_life`).
// Any thread may use it; the command itself runs outside the lock.
template <class Timings>
class StatusCache {
 public:
  // New timings; a kept answer is forgotten.
  void set_timings(Timings t) {
    std::lock_guard<std::mutex> l(m_);
    timings_ = t;
    answer_.reset();
  }
  // The timings, and the kept answer while it is younger than their cache
  // life (never when `fresh`).
  std::pair<Timings, std::optional<bool>> look(bool fresh = false) {
    std::lock_guard<std::mutex> l(m_);
    if (!fresh && answer_ &&
        Clock::now() - answer_->first <
            std::chrono::duration_cast<Clock::duration>(timings_.cache_life)) {
      return {timings_, answer_->second};
    }
    return {timings_, std::nullopt};
  }
  void keep(bool answer) {
    std::lock_guard<std::mutex> l(m_);
    answer_ = std::make_pair(Clock::now(), answer);
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex m_;
  std::optional<std::pair<Clock::time_point, bool>> answer_;
  Timings timings_;
};

}  // namespace vorlen::claude_code
