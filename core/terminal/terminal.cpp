// The terminal transcript and the terminal panel's command; see terminal.h.
#include "core/terminal/terminal.h"

#include <cstdio>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/sandbox/workspace.h"
#include "core/state/state.h"

namespace vorlen::terminal {

namespace {

std::string clock_text() {
  LocalTime t = local_now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

std::uint64_t terminal_start(CoreState& state, std::int64_t agent_id, std::string_view slug,
                             std::string_view by, std::string_view command) {
  TermLine line;
  line.at = clock_text();
  line.agent_id = agent_id;
  line.slug = std::string(slug);
  line.by = std::string(by);
  line.command = std::string(command);
  {
    auto lines = state.term_log.lines.lock();
    // Numbered under the lock, so lines are appended in the order of their ids.
    line.id = state.term_log.next_id.fetch_add(1) + 1;
    lines->push_back(line);
    while (lines->size() > TermLog::kMaxLines) lines->pop_front();
  }
  state.emit_event(rpc::terminal_event(line));
  return line.id;
}

std::optional<TermLine> update_term_line(TermLog& log, std::uint64_t id,
                                         std::optional<std::string_view> output,
                                         std::optional<std::int32_t> code,
                                         std::optional<std::string> note) {
  auto lines = log.lines.lock();
  for (TermLine& line : *lines) {
    if (line.id != id) continue;
    if (output) {
      line.output = clip_chars(*output, kMaxOutputChars);
    } else {
      line.output.reset();
    }
    line.code = code;
    line.note = std::move(note);
    return line;
  }
  return std::nullopt;
}

void terminal_finish(CoreState& state, std::uint64_t id, std::optional<std::string_view> output,
                     std::optional<std::int32_t> code, std::optional<std::string> note) {
  auto line = update_term_line(state.term_log, id, output, code, std::move(note));
  if (line) state.emit_event(rpc::terminal_event(*line));
}

std::vector<TermLine> terminal_lines(CoreState& state) {
  auto lines = state.term_log.lines.lock();
  return std::vector<TermLine>(lines->begin(), lines->end());
}

std::string terminal_output(const sandbox::CommandOutput& out) {
  std::string text = out.stdout_text;
  if (!trim(out.stderr_text).empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += out.stderr_text;
  }
  return text;
}

Result<TermLine> terminal_run(CoreState& state, std::int64_t agent_id, std::string_view command,
                              std::chrono::milliseconds limit) {
  std::string typed(trim(command));
  if (typed.empty()) return Error("type a command");
  db::Agent agent;
  {
    auto db = state.lock_db();
    agent = VORLEN_TRY(db::agent_by_id(*db, agent_id));
  }
  auto workspace = VORLEN_TRY(sandbox::workspace_of(state, agent));
  std::uint64_t id = terminal_start(state, agent.id, agent.slug, "you", typed);

  sandbox::ShellRun run;
  run.command = typed;
  run.cwd = workspace;
  run.workspace = workspace;
  run.data_root = state.paths.root;
  run.mode = "restricted";
  run.limit = limit;
  auto out = sandbox::run_shell(run);
  if (!out) {
    // The failure's own message only: the line shows what went wrong, not
    // the layers it passed through.
    terminal_finish(state, id, "", std::nullopt, out.error().message());
  } else {
    std::optional<std::string> note;
    if (sandbox::sandbox_blocked(*out)) note = std::string(sandbox::kSandboxNote);
    terminal_finish(state, id, terminal_output(*out), out->code, std::move(note));
  }

  for (TermLine& line : terminal_lines(state)) {
    if (line.id == id) return line;
  }
  return Error("the terminal lost that line");
}

}  // namespace vorlen::terminal
