// Whether Codex is installed and signed in, and one Codex turn.
#include <mutex>

#include "core/claude_code/cli_find.h"
#include "core/codex/codex.h"
#include "core/platform/files.h"
#include "core/platform/known_folders.h"

namespace vorlen::codex {

namespace {

using Clock = std::chrono::steady_clock;
using claude_code::env_value;
using claude_code::find_cli;
using claude_code::kCodexCli;

claude_code::StatusCache<CodexStatusTimings>& cache() {
  static claude_code::StatusCache<CodexStatusTimings> c;
  return c;
}

constexpr std::string_view kStatusNames[] = {
    "HOME",           "USER", "LOGNAME",    "TMPDIR",
    "LANG",           "PATH", "CODEX_HOME", "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR"};

// Runs "login status"; true when it exits 0 within the limit.
bool status_command(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  StreamChildSpec cmd;
  cmd.program = program.string();
  cmd.args = {"login", "status", "-c", std::string(kKeyringSetting)};
  for (std::string_view name : kStatusNames) {
    if (auto v = env_value(name)) cmd.env.push_back(std::string(name) + "=" + *v);
  }
  return claude_code::run_short_command(cmd, limit) == 0;
}

}  // namespace

void set_codex_status_timings(CodexStatusTimings t) { cache().set_timings(t); }

bool codex_installed() { return find_cli(kCodexCli).has_value(); }

bool codex_signed_in() {
  auto [timings, kept] = cache().look();
  if (kept) return *kept;
  std::optional<std::filesystem::path> program = find_cli(kCodexCli);
  if (!program) return false;
  bool signed_in = status_command(*program, timings.status_limit);
  cache().keep(signed_in);
  return signed_in;
}

std::optional<std::filesystem::path> codex_auth_file() {
  std::filesystem::path folder;
  if (auto named = env_value("CODEX_HOME")) {
    folder = *named;
  } else if (auto home = home_dir()) {
    folder = *home / ".codex";
  } else {
    return std::nullopt;
  }
  std::filesystem::path file = folder / "auth.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  return file;
}

Result<CliReply> launch_codex(LaunchInput& in) {
  claude_code::DropStreamOnExit drop_stream(in.stream);

  std::optional<std::filesystem::path> program = find_cli(kCodexCli);
  if (!program) return Error(std::string(kCodexMissing));
  if (!codex_signed_in()) return Error(std::string(kCodexSignedOut));
  VORLEN_TRY(create_private_dir(in.folder));
  const std::filesystem::path instructions = in.folder / "system.md";
  VORLEN_TRY(write_file_atomic(instructions, in.system));

  std::vector<std::string_view> extra = {"CODEX_HOME"};
  extra.insert(extra.end(), std::begin(kKeyringVariables), std::end(kKeyringVariables));
  StreamChildSpec cmd;
  cmd.program = program->string();
  cmd.env = VORLEN_TRY(claude_code::reduce_cli_env(*program, extra));
  cmd.env.push_back("DUNMIR_MCP_TOKEN=" + in.token);
  cmd.args = codex_args(in.model, in.folder, in.effort, in.session, in.port, instructions);
  cmd.cwd = in.folder;
  cmd.pipe_stdin = true;
  StreamChild child = VORLEN_TRY(claude_code::start_cli(cmd));

  // Codex reads its whole prompt before it writes anything.
  const SteadyTime until = Clock::now() + claude_code::cli_run_limit();
  std::shared_ptr<ChildInput> input = child.input();
  Status wrote = input->write_all(in.prompt, &in.cancel, until);
  if (!wrote) {
    if (wrote.error().find<ChildWriteTimedOut>()) return Error(std::string(kCodexTooLong));
    return wrote.error();
  }
  input->close();

  std::string shown;
  claude_code::LiveText live = [&shown](std::string_view line) -> Result<const std::string*> {
    std::optional<std::string> text = codex_live_text(line);
    if (!text) return nullptr;
    shown = std::move(*text);
    return claude_code::live_text_after(true, shown);
  };
  CodexFold fold;
  auto out = claude_code::read_cli_output(child, live, in.stream, fold, until, &in.cancel);
  if (!out) {
    if (out.error().find<claude_code::CliTimedOut>()) return Error(std::string(kCodexTooLong));
    return out.error();
  }
  return fold.finish(out->out_head, out->err);
}

}  // namespace vorlen::codex
