// The shell runner and its report; see sandbox.h.
#include "core/sandbox/sandbox.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/platform/process.h"
#include "core/sandbox/workspace.h"

namespace vorlen::sandbox {

namespace {

// What a sandboxed command keeps of this program's environment: where
// programs are, the language and time zone, the terminal type and who the
// user is. Everything else (session buses, display, agent sockets, tokens)
// stays outside.
constexpr std::string_view kKeepVariables[] = {
    "PATH",       "LANG",    "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_COLLATE",
    "LC_NUMERIC", "LC_TIME", "TZ",       "TERM",   "USER",     "LOGNAME",
};

// Texts in standard error that mean the sandbox refused a write or the
// network. The first five are other platforms' sandboxes and resolvers;
// the rest are what bash, coreutils, curl, wget and Python print here (the
// sandbox's own loopback is empty, so a connection to it is refused).
constexpr std::string_view kBlockedTexts[] = {
    "Operation not permitted",
    "deny(1)",
    "Sandbox",
    "Could not resolve host",
    "nodename nor servname",
    "Read-only file system",
    "Network is unreachable",
    "Temporary failure in name resolution",
    "Couldn't connect to server",
    "Connection refused",
    "unable to resolve host address",
};

constexpr std::size_t kReportStdoutChars = 4000;
constexpr std::size_t kReportStderrChars = 1500;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 != 0) return std::to_string(d.count()) + " ms";
  auto s = d.count() / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

bool blank(std::string_view text) { return trim(text).empty(); }

// The bubblewrap arguments of a sandboxed run, up to the command.
std::vector<std::string> bwrap_args(const ShellRun& run, const std::string& bash) {
  std::string ws = run.workspace.string();
  std::vector<std::string> args = {
      "--ro-bind",
      "/",
      "/",
      "--dev",
      "/dev",
      "--proc",
      "/proc",
      // Private, empty /tmp and /run: no other program's sockets (session
      // bus, agents, display) are reachable, nothing written there stays.
      "--tmpfs",
      "/tmp",
      "--tmpfs",
      "/run",
  };
  // An empty folder over the data folder: a command must not read the
  // program's keys, sign-ins or database. The workspace is bound after all
  // of these, so it shows even when it lies under one of them.
  if (!run.data_root.empty()) {
    args.insert(args.end(), {"--tmpfs", run.data_root.string()});
  }
  args.insert(args.end(), {
                              "--bind",
                              ws,
                              ws,
                          });
  args.insert(args.end(), std::begin(kIsolation), std::end(kIsolation));
  args.insert(args.end(), {
                              "--chdir",
                              run.cwd.string(),
                              "--",
                              // The last "bash" is the command's $0, which names it in bash's own
                              // messages ("bash: line 1: ...").
                              bash,
                              "-c",
                              run.command,
                              "bash",
                          });
  return args;
}

// Once per process: where no control group can be made, say what holds.
void report_missing_group() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Result<std::string>& support = child_group_support();
    if (support.ok()) return;
    std::fprintf(
        stderr,
        "[sandbox] no control group can be made for commands (%s): their memory is bounded per "
        "process only, and the number of their processes is not bounded\n",
        support.error().render().c_str());
  });
}

}  // namespace

Result<CommandOutput> run_shell(const ShellRun& run) {
  std::optional<std::string> bash = find_program("bash");
  if (!bash) return Error("couldn't start bash: it isn't installed");

  ChildSpec child;
  child.cwd = run.cwd;
  child.display_name = "bash";
  const bool in_sandbox = sandboxed(run);
  if (in_sandbox) {
    std::optional<std::string> bwrap = find_program("bwrap");
    if (!bwrap) return Error("the sandbox needs bubblewrap (bwrap), which isn't installed");
    std::string tmp = (run.workspace / kTmpFolder).string();
    const std::pair<std::string, std::string> set[] = {
        {"HOME", run.cwd.string()}, {"TMPDIR", tmp}, {"TMP", tmp}, {"TEMP", tmp}};
    child.program = *bwrap;
    child.args = bwrap_args(run, *bash);
    child.env = reduced_child_environment(kKeepVariables, set);
  } else {
    child.program = *bash;
    child.args = {"-c", run.command};
    child.env = full_child_environment();
  }

  ChildLimits limits;
  limits.time_limit = run.limit;
  limits.cancel = run.cancel;
  if (in_sandbox) {
    limits.bounds = TreeBounds{.max_tasks = run.max_tasks, .max_memory = run.max_memory};
    report_missing_group();
  } else {
    // bubblewrap ends a sandboxed command with the program; a plain one is
    // ended by the run's guard, so that a killed program leaves none running.
    limits.end_with_program = true;
  }
  auto done = run_child(child, limits);
  if (!done) {
    if (const ChildStopped* s = done.error().find<ChildStopped>()) {
      if (s->why == ChildStopped::Why::timed_out) {
        return Error::with(
            "the command was still running after " + duration_text(run.limit) + " and was stopped",
            *s);
      }
      return Error::with("the command was stopped: its turn was cancelled", *s);
    }
    // One message ("couldn't start bash in /x: No such file or directory"),
    // so that a transcript note that shows only the message shows why.
    return Error(done.error().render());
  }

  CommandOutput out{valid_utf8(done->out), valid_utf8(done->err), done->code};
  // bubblewrap reports its own failures (no namespaces, a missing folder)
  // as "bwrap: ..." with exit code 1 before the command ever starts.
  if (in_sandbox && out.code != 0 && out.stdout_text.empty() &&
      out.stderr_text.starts_with("bwrap: ")) {
    std::string_view why(out.stderr_text);
    why.remove_prefix(7);
    why = trim(why.substr(0, why.find('\n')));
    return Error("the sandbox couldn't start: " + std::string(why));
  }
  return out;
}

std::string command_report(const CommandOutput& out) {
  std::string report = "exit " + std::to_string(out.code);
  if (!blank(out.stdout_text)) {
    report += "\n";
    report += clip_chars(trim_end(out.stdout_text), kReportStdoutChars);
  }
  if (!blank(out.stderr_text)) {
    report += "\n[stderr]\n";
    report += clip_chars(trim_end(out.stderr_text), kReportStderrChars);
  }
  return report;
}

bool sandbox_blocked(const CommandOutput& out) {
  if (out.code == 0) return false;
  return std::any_of(std::begin(kBlockedTexts), std::end(kBlockedTexts), [&](std::string_view t) {
    return out.stderr_text.find(t) != std::string::npos;
  });
}

Result<void> sandbox_available() {
  std::optional<std::string> bwrap = find_program("bwrap");
  if (!bwrap) return Error("bubblewrap (bwrap) isn't installed");
  std::optional<std::string> truth = find_program("true");
  if (!truth) return Error("no `true` program to try the sandbox with");
  ChildSpec child;
  child.program = *bwrap;
  child.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  child.args.insert(child.args.end(), std::begin(kIsolation), std::end(kIsolation));
  child.args.insert(child.args.end(), {"--", *truth});
  child.env = reduced_child_environment(kKeepVariables, {});
  ChildLimits limits;
  limits.time_limit = std::chrono::seconds(20);
  auto done = run_child(child, limits);
  if (!done) return Error::wrap("bubblewrap couldn't run", std::move(done).error());
  if (done->code != 0) {
    return Error("bubblewrap can't build its sandbox here: " +
                 std::string(trim(valid_utf8(done->err))));
  }
  return ok_status();
}

}  // namespace vorlen::sandbox
