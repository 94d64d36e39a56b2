// A child process read while it runs: its standard output and standard error
// come back line by line as they are written, its standard input can be a
// pipe that other threads write to, and it lives in a process group of its
// own that is killed when the handle goes, so dropping the handle (a
// cancelled run, a time limit, a failed read) never leaves it running. The
// group is killed too when this program dies, however it dies, also when
// the thread that started the child has ended before it.
//
// Both output streams are read in the same wait, so a child that writes much
// to one while the reader waits for the other never blocks on a full pipe.
// Memory stays bounded whatever the child prints: a line longer than
// `kMaxChildLine` comes back cut (the rest of it is read and dropped), and at
// most that much waits unread per stream.
//
// Everything here blocks the calling thread; use it from a thread that may
// wait, never from a network thread. `StreamChild` is used by one thread at a
// time; its `ChildInput` may be written from another thread meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"

namespace vorlen {

using SteadyTime = std::chrono::steady_clock::time_point;

// The longest line handed back whole.
inline constexpr std::size_t kMaxChildLine = 16u << 20;

struct StreamChildSpec {
  // The program's path; it is started as it is, not looked up in PATH.
  std::string program;
  std::vector<std::string> args;  // after the program
  std::filesystem::path cwd;      // empty: this process's working folder
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  bool pipe_stdin = false;        // else standard input reads the null device
  // When set (a descriptor the caller keeps), standard output and standard
  // error both go there and are not read back: `next` finds both streams
  // ended at once. For a long-running child whose output goes to a log.
  int output_fd = -1;
};

enum class ChildStream { out, err };

struct ChildLine {
  ChildStream stream = ChildStream::out;
  std::string bytes;  // as read, its line feed included when it had one
  bool cut = false;   // longer than kMaxChildLine: the rest was dropped
};

// What one wait for output gave: a line, nothing before the time given, or
// the end of both streams.
struct ChildRead {
  enum class Kind { line, idle, ended } kind = Kind::ended;
  ChildLine line;
};

// Why a read, a wait or a write ended early; the payloads of the errors.
struct ChildCancelled {};
struct ChildWriteTimedOut {};

// The writing end of a child's standard input. Writes and the close are
// serialised; a write after the close fails with "the input is closed".
class ChildInput {
 public:
  explicit ChildInput(int fd);
  ~ChildInput();
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;

  // Writes all of `bytes`, waiting while the pipe is full; a child that has
  // closed its end fails the write with the system's text ("Broken pipe").
  // `cancel` ends the wait with a `ChildCancelled` error, `until` with a
  // `ChildWriteTimedOut` one.
  Status write_all(std::string_view bytes, const CancelToken* cancel = nullptr,
                   std::optional<SteadyTime> until = std::nullopt);
  void close();
  bool is_open();

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

class StreamChild {
 public:
  // Starts the program. A start failure (missing program, no right to run
  // it, a working folder that cannot be entered) is the system's text.
  static Result<StreamChild> start(const StreamChildSpec& cmd);

  StreamChild(StreamChild&&) noexcept;
  StreamChild& operator=(StreamChild&&) noexcept;
  StreamChild(const StreamChild&) = delete;
  StreamChild& operator=(const StreamChild&) = delete;
  // Kills the process group and reaps the child.
  ~StreamChild();

  // The id of the group's leader: a small guard that starts the program and
  // ends with its exit status.
  pid_t pid() const;
  // The standard input when it is a pipe, else null. Shared, so that a writer
  // on another thread keeps it while this handle reads.
  std::shared_ptr<ChildInput> input() const;

  // The next line of either stream, in the order they arrive. `until` ends
  // the wait with `idle` (the child keeps running); once it has passed, no
  // more output is read, so a child that never stops writing cannot hold a
  // caller past its limit (a caller with periodic work gives the next
  // `until` room for reading). `cancel` kills the group
  // and fails with `ChildCancelled`. A last line without a line feed comes
  // back at the end of its stream. Once the child has exited, descendants
  // that still hold the pipes are given a short while before the streams
  // count as ended.
  Result<ChildRead> next(std::optional<SteadyTime> until = std::nullopt,
                         const CancelToken* cancel = nullptr);

  // Waits for the child to exit: its exit code (128 + the signal's number
  // when a signal ended it), or none when `until` came first. `cancel` kills
  // the group and fails with `ChildCancelled`.
  Result<std::optional<int>> wait_exit(std::optional<SteadyTime> until = std::nullopt,
                                       const CancelToken* cancel = nullptr);

  // Kills the whole process group now; the streams then end.
  void kill();

 private:
  struct Impl;
  explicit StreamChild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlen
