// Readers of outside files, shut in under bubblewrap; see reader.h.
#include "core/sandbox/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/platform/child_group.h"

namespace vorlen::sandbox {

namespace {

namespace fs = std::filesystem;

// The top-level names that hold programs and libraries: on a system with a
// merged /usr they are links into it, elsewhere folders of their own.
constexpr std::string_view kSystemTops[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// What of /etc a reader may need: the loader's cache (without it the
// libraries in /usr/lib/<triplet> are not found), the alternatives that some
// programs in /usr/bin link through, and the font settings a PDF reader
// consults. Nothing there holds a secret.
constexpr std::string_view kEtcFiles[] = {"/etc/ld.so.cache", "/etc/alternatives", "/etc/fonts"};

// The whole environment of a reader.
const std::vector<std::string>& reader_environment() {
  static const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/tmp",
                                               "TMPDIR=/tmp"};
  return env;
}

// Whether `program` (absolute) lies where the sandbox shows the system.
bool in_system_folders(const std::string& program) {
  if (program.starts_with("/usr/")) return true;
  for (std::string_view top : kSystemTops) {
    if (program.size() > top.size() && program.starts_with(top) && program[top.size()] == '/') {
      return true;
    }
  }
  return false;
}

std::vector<std::string> bwrap_args(const FileReaderRun& run, const std::string& program) {
  std::vector<std::string> args = {"--ro-bind", "/usr", "/usr"};
  for (std::string_view top : kSystemTops) {
    std::string path(top);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> target{};
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
      if (n > 0) args.insert(args.end(), {"--symlink", std::string(target.data(), n), path});
    } else if (S_ISDIR(st.st_mode)) {
      args.insert(args.end(), {"--ro-bind", path, path});
    }
  }
  for (std::string_view etc : kEtcFiles) {
    args.insert(args.end(), {"--ro-bind-try", std::string(etc), std::string(etc)});
  }
  args.insert(args.end(), {
                              "--dev",
                              "/dev",
                              "--proc",
                              "/proc",
                              "--tmpfs",
                              "/tmp",
                          });
  if (!in_system_folders(program)) args.insert(args.end(), {"--ro-bind", program, program});
  args.insert(args.end(), {
                              "--ro-bind",
                              run.input.string(),
                              reader_input_path(run.input),
                          });
  args.insert(args.end(), std::begin(kIsolation), std::end(kIsolation));
  args.insert(args.end(), {
                              "--chdir",
                              "/tmp",
                              "--",
                              program,
                          });
  args.insert(args.end(), run.args.begin(), run.args.end());
  return args;
}

// Once per process: where no control group can be made, say what holds.
void report_missing_reader_group() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Result<std::string>& support = child_group_support();
    if (support.ok()) return;
    std::fprintf(stderr,
                 "[sandbox] no control group can be made for readers of uploaded files (%s): their "
                 "memory is bounded per process only, and the number of their processes is not "
                 "bounded\n",
                 support.error().render().c_str());
  });
}

}  // namespace

std::string reader_input_path(const fs::path& input) { return "/tmp/" + input.filename().string(); }

Result<ChildOutput> run_file_reader(const FileReaderRun& run) {
  std::optional<std::string> program = find_program(run.program);
  std::string name = fs::path(run.program).filename().string();
  if (!program) return Error("couldn't start " + name + ": it isn't installed");
  std::optional<std::string> bwrap = find_program("bwrap");
  if (!bwrap) return Error("the sandbox needs bubblewrap (bwrap), which isn't installed");

  ChildSpec child;
  child.program = *bwrap;
  child.display_name = "bwrap";
  child.args = bwrap_args(run, *program);
  child.env = reader_environment();
  ChildLimits limits;
  limits.time_limit = run.limit;
  limits.max_output = run.max_output;
  limits.bounds = TreeBounds{.max_tasks = run.max_tasks, .max_memory = run.max_memory};
  // Each process of the tree may also map no more than the tree's memory
  // bound: a hard limit that no process of the sandbox, which has no
  // capabilities, can raise, root's included.
  limits.max_address_space = run.max_memory;
  report_missing_reader_group();
  auto done = run_child(child, limits);
  if (!done) return std::move(done).error();
  // bubblewrap reports its own failures as "bwrap: ..." with exit code 1
  // before the reader ever starts.
  if (done->code != 0 && done->out.empty() && done->err.starts_with("bwrap: ")) {
    std::string_view why(done->err);
    why.remove_prefix(7);
    return Error("the sandbox couldn't start: " + std::string(trim(why.substr(0, why.find('\n')))));
  }
  return done;
}

}  // namespace vorlen::sandbox
