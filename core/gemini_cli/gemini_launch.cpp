// Whether Gemini CLI is installed and signed in, its output-format probe,
// and one Gemini CLI turn.
#include <atomic>
#include <mutex>

#include "core/claude_code/cli_find.h"
#include "core/gemini_cli/gemini_cli.h"
#include "core/platform/files.h"
#include "core/platform/known_folders.h"

namespace vorlen::gemini_cli {

namespace {

using Clock = std::chrono::steady_clock;
using claude_code::env_value;
using claude_code::find_cli;
using claude_code::kGeminiCli;

std::atomic<std::int64_t> g_probe_limit_ms{20'000};

// Whether the program at a path offers "stream-json" output, as last probed.
struct OutputProbe {
  std::mutex m;
  std::optional<std::pair<std::filesystem::path, bool>> entry;
};
OutputProbe& output_probe() {
  static OutputProbe p;
  return p;
}

std::vector<std::string> child_env(const std::filesystem::path& program) {
  auto search = claude_code::cli_search_path(program);
  if (search) return claude_code::inherited_cli_env(*search);
  return claude_code::inherited_cli_env(env_value("PATH").value_or(""));
}

// Runs "--help" and looks for "stream-json" in what it prints.
bool probe_stream_json(const std::filesystem::path& program) {
  StreamChildSpec cmd;
  cmd.program = program.string();
  cmd.args = {"--help"};
  cmd.env = child_env(program);
  bool found = false;
  auto exited = claude_code::run_short_command(
      cmd, std::chrono::milliseconds(g_probe_limit_ms.load()), [&found](const std::string& line) {
        if (claude_code::output_line_text(line).find("stream-json") != std::string::npos) {
          found = true;
        }
      });
  return exited.has_value() && found;
}

bool offers_stream_json(const std::filesystem::path& program) {
  {
    std::lock_guard<std::mutex> l(output_probe().m);
    if (output_probe().entry && output_probe().entry->first == program) {
      return output_probe().entry->second;
    }
  }
  bool flag = probe_stream_json(program);
  std::lock_guard<std::mutex> l(output_probe().m);
  output_probe().entry = std::make_pair(program, flag);
  return flag;
}

}  // namespace

void set_gemini_probe_limit(std::chrono::milliseconds limit) {
  g_probe_limit_ms.store(limit.count());
}

bool gemini_installed() { return find_cli(kGeminiCli).has_value(); }

bool gemini_signed_in() {
  if (env_value("GEMINI_API_KEY")) return true;
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return false;
  std::error_code ec;
  return std::filesystem::exists(*home / ".gemini" / "oauth_creds.json", ec);
}

Result<CliReply> launch_gemini_cli(LaunchInput& in) {
  claude_code::DropStreamOnExit drop_stream(in.stream);

  std::optional<std::filesystem::path> program = find_cli(kGeminiCli);
  if (!program) return Error(std::string(kGeminiMissing));
  if (!gemini_signed_in()) return Error(std::string(kGeminiSignedOut));
  const std::filesystem::path dot_gemini = in.folder / ".gemini";
  VORLEN_TRY(create_private_dir(dot_gemini));
  // The settings carry the run's token: written new with mode 0600.
  VORLEN_TRY(write_file_atomic(dot_gemini / "settings.json",
                               json_text(gemini_settings(in.port, in.token))));
  const std::filesystem::path system_md = in.folder / "system.md";
  VORLEN_TRY(write_file_atomic(system_md, in.system));

  const bool resume = in.session.has_value();
  const std::string session = resume ? *in.session : new_session_id();
  const bool stream_json = offers_stream_json(*program);

  StreamChildSpec cmd;
  cmd.program = program->string();
  cmd.args = gemini_args(in.model, resume, session, stream_json ? "stream-json" : "json");
  cmd.cwd = in.folder;
  // The prompt goes on standard input, which also makes the run headless:
  // any user of this computer can read a process's arguments, and one
  // argument past the kernel's 128 KB would keep the program from starting.
  cmd.pipe_stdin = true;
  std::string search = VORLEN_TRY(claude_code::cli_search_path(*program));
  for (std::string& e : claude_code::inherited_cli_env(search)) {
    if (e.starts_with("GEMINI_SYSTEM_MD=") || e.starts_with("NO_BROWSER=")) continue;
    cmd.env.push_back(std::move(e));
  }
  cmd.env.push_back("GEMINI_SYSTEM_MD=" + system_md.string());
  cmd.env.push_back("NO_BROWSER=true");
  StreamChild child = VORLEN_TRY(claude_code::start_cli(cmd));
  const SteadyTime until = Clock::now() + claude_code::cli_run_limit();
  // A program that ends without reading its prompt says why on its output.
  std::shared_ptr<ChildInput> input = child.input();
  Status wrote = input->write_all(in.prompt, &in.cancel, until);
  if (!wrote) {
    if (wrote.error().find<ChildWriteTimedOut>()) return Error(std::string(kGeminiTooLong));
    if (wrote.error().find<ChildCancelled>()) return wrote.error();
  }
  input->close();

  std::string live;
  claude_code::LiveText handler;
  if (stream_json) {
    handler = [&live](std::string_view line) {
      return claude_code::live_text_after(gemini_live_text(line, live), live);
    };
  }
  GeminiStreamFold stream_fold;
  GeminiJsonFold json_fold;
  claude_code::OutputFold& fold = stream_json ? static_cast<claude_code::OutputFold&>(stream_fold)
                                              : static_cast<claude_code::OutputFold&>(json_fold);
  auto out = claude_code::read_cli_output(child, handler, in.stream, fold, until, &in.cancel);
  if (!out) {
    if (out.error().find<claude_code::CliTimedOut>()) return Error(std::string(kGeminiTooLong));
    return out.error();
  }
  CliReply reply = VORLEN_TRY(fold.finish(out->out_head, out->err));
  if (reply.session_id.empty()) reply.session_id = session;
  return reply;
}

}  // namespace vorlen::gemini_cli
