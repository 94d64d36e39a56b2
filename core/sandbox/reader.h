// Programs that read a file from outside the program (an uploaded PDF, for
// one) run shut in, whatever the sandbox setting and whoever runs the
// program, root included: a crafted file that takes over such a reader must
// find nothing to read, nowhere to send it and no room to grow.
//
// The reader runs under bubblewrap with fresh namespaces (no network at all:
// only an empty loopback), no capabilities and no_new_privs. It sees the
// system's programs and libraries read-only (/usr with its links at the top,
// the loader's cache, the font and alternatives settings of /etc), a private
// empty /tmp that holds the one file it reads, /dev and its own /proc; not
// the home folders, the data folder or anything else. Its environment is
// minimal (PATH, LANG, HOME and TMPDIR), none of it copied from this
// program's, so no key or token reaches it. Its whole tree is bounded by the
// shell sandbox's bounds on tasks and memory (a control group of its own),
// each of its processes to that much address space (RLIMIT_AS), and by a
// time limit, at which the tree is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/platform/process.h"
#include "core/sandbox/sandbox.h"

namespace vorlen::sandbox {

struct FileReaderRun {
  // A bare name looked up in this program's PATH, or a path. A program
  // outside the system's folders (a stand-in in the tests) is shown to the
  // reader read-only at its own path.
  std::string program;
  // The arguments; the file to read is at `reader_input_path(input)`.
  std::vector<std::string> args;
  // The file to read, on this side.
  std::filesystem::path input;
  std::chrono::milliseconds limit{30'000};
  std::size_t max_output = kMaxChildOutput;
  std::uint64_t max_tasks = kShellMaxTasks;
  std::uint64_t max_memory = kShellMaxMemory;
};

// Where the reader finds the file: "/tmp/" and the file's own name.
std::string reader_input_path(const std::filesystem::path& input);

// Runs the reader and waits for it. Fails when the program is missing,
// bubblewrap is missing or cannot build the sandbox ("the sandbox couldn't
// start: ..."), and at the time limit (with the `ChildStopped` payload).
Result<ChildOutput> run_file_reader(const FileReaderRun& run);

}  // namespace vorlen::sandbox
