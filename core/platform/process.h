// Child processes: start a program in a process group of its own, feed it an
// empty standard input, collect its standard output and error, and wait for
// it within a time limit that a cancellation token can cut short. At the
// limit, or when the token fires, the whole process group is killed, so a
// command's own children go with it; a child run with bounds lives in a
// control group of its own, whose every member is killed as well. A child
// may be made to end with the program, however the program ends.
//
// Also the environment a child receives: a copy of this process's
// environment from which the program's own secrets are always removed, or a
// reduced one built from a keep-list.
//
// Everything here blocks the calling thread; call it from the blocking pool,
// never from a network thread. Nothing here holds a lock while it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/platform/child_group.h"

namespace vorlen {

// What to start. `program` is an absolute path or a bare name looked up in
// this process's PATH (execute bit set, regular file).
struct ChildSpec {
  std::string program;
  std::vector<std::string> args;  // after the program name
  // The program's name in its own argv[0] and in failures; empty: `program`
  // (failures then name its last part).
  std::string display_name;
  std::filesystem::path cwd;  // empty: this process's working folder
  // The child's whole environment as "NAME=value" entries.
  std::vector<std::string> env;
};

struct ChildOutput {
  std::string out;  // raw bytes, as the child wrote them
  std::string err;
  // The exit status; 128 + the signal's number when a signal ended it.
  int code = 0;
  // Bytes beyond `max_output` that were read and dropped.
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
};

// Each stream keeps at most this much; the rest is read and dropped, so a
// command that prints without end cannot exhaust memory.
inline constexpr std::size_t kMaxChildOutput = 8u << 20;
// After the child itself has ended, how long its stray descendants may keep
// the output pipes open before the run stops reading them.
inline constexpr std::chrono::milliseconds kDrainAfterExit{2000};

struct ChildLimits {
  std::chrono::milliseconds time_limit{300'000};
  const CancelToken* cancel = nullptr;  // none: only the time limit stops it
  std::size_t max_output = kMaxChildOutput;
  // Bounds on the child's whole tree, held by a control group of its own
  // (core/platform/child_group.h), which also kills every member at the end.
  // Where no group can be made, only the memory bound holds, per process,
  // as the child's RLIMIT_DATA; the tasks bound then does not.
  TreeBounds bounds;
  // Each process's address space (RLIMIT_AS), inherited by what it starts,
  // beside the group's bound; 0: none. A reader of outside files is given
  // one, so that what it maps without touching is bounded too, whatever
  // group could be made.
  std::uint64_t max_address_space = 0;
  // Ends the child's whole process group when this program dies, even by
  // SIGKILL, which gives no stop a chance to end it: for commands that run
  // outside the sandbox, which has its own such end. A small guard program
  // leads the group in the child's place (see child_start.h).
  bool end_with_program = false;
};

// Why a run ended without its exit status; the payload of the error.
struct ChildStopped {
  enum class Why { timed_out, cancelled } why = Why::timed_out;
};

// Starts the program and waits for it. Fails when it cannot be started (the
// program is missing, the working folder cannot be entered: the system's
// text), or with a `ChildStopped` payload when the time limit passed or the
// token fired; its process group has then been killed and reaped.
Result<ChildOutput> run_child(const ChildSpec& child, const ChildLimits& limits);

// The full path of a program found by its bare name in `path_list` (a
// colon-separated PATH; none: this process's PATH), or none. A name that
// holds "/" is returned as it is when it names an executable file.
std::optional<std::string> find_program(std::string_view name,
                                        std::optional<std::string_view> path_list = std::nullopt);

// ---- Environments ----

// This process's environment as (name, value) pairs, in its own order.
std::vector<std::pair<std::string, std::string>> current_environment();

// The variables through which the program holds its own secrets (model API
// keys, the local tool endpoint's token, the tunnel token, the review code).
// No child command ever receives them.
std::span<const std::string_view> secret_variables();
bool is_secret_variable(std::string_view name);

// The current environment without the secret variables, as entries.
std::vector<std::string> full_child_environment();

// An environment that keeps only the listed variables that are set (each
// copied as it is, secrets never), then applies `set` (replacing or adding).
std::vector<std::string> reduced_child_environment(
    std::span<const std::string_view> keep,
    std::span<const std::pair<std::string, std::string>> set);

}  // namespace vorlen
