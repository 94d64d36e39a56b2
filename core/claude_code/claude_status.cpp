// Whether Claude Code is installed and signed in.
//
// The status command is bounded: a program that hangs is killed at the limit
// and the answer falls back to Claude Code's own settings file, so a hang can
// stall neither a launch nor the settings view. Answers of the command are
// cached for a while (the settings view asks on every snapshot); the
// fallback's are not.
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/claude_code/claude_code.h"
#include "core/claude_code/cli_find.h"
#include "core/platform/files.h"
#include "core/platform/known_folders.h"
#include "core/platform/process.h"

namespace vorlen::claude_code {

namespace {

// The settings file is read for one key; a larger file is not read at all.
constexpr std::size_t kMaxSettingsFile = 64u << 20;
// What the status command may print.
constexpr std::size_t kMaxStatusOutput = 1u << 20;

StatusCache<ClaudeStatusTimings>& cache() {
  static StatusCache<ClaudeStatusTimings> c;
  return c;
}

// The command's answer, or none when it gave none (missing, not startable,
// too slow, unreadable).
std::optional<bool> ask_status_command(std::chrono::milliseconds limit) {
  std::optional<std::filesystem::path> program = find_cli(kClaudeCli);
  if (!program) return std::nullopt;
  auto search = cli_search_path(*program);
  if (!search) return std::nullopt;
  StreamChildSpec cmd;
  cmd.program = program->string();
  cmd.args = {"auth", "status"};
  for (std::string& e : full_child_environment()) {
    if (!e.starts_with("PATH=")) cmd.env.push_back(std::move(e));
  }
  cmd.env.push_back("PATH=" + *search);
  std::string out;
  auto exited = run_short_command(cmd, limit, [&out](const std::string& line) {
    if (out.size() < kMaxStatusOutput) out += line;
  });
  if (!exited) return std::nullopt;
  std::optional<Json> v = parse_output_json(trim(valid_utf8(out)));
  if (!v) return std::nullopt;
  auto logged = v->is_object() ? v->find("loggedIn") : v->end();
  return v->is_object() && logged != v->end() && logged->is_boolean() && logged->get<bool>();
}

bool settings_file_account() {
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return false;
  std::filesystem::path file = *home / ".claude.json";
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxSettingsFile) return false;
  auto text = read_file(file);
  if (!text) return false;
  std::optional<Json> v = parse_output_json(trim(valid_utf8(*text)));
  if (!v || !v->is_object()) return false;
  auto account = v->find("oauthAccount");
  return account != v->end() && account->is_object();
}

}  // namespace

void set_claude_status_timings(ClaudeStatusTimings t) { cache().set_timings(t); }

bool claude_installed() { return find_cli(kClaudeCli).has_value(); }

bool claude_signed_in(bool fresh) {
  auto [timings, kept] = cache().look(fresh);
  if (kept) return *kept;
  if (std::optional<bool> said = ask_status_command(timings.status_limit)) {
    cache().keep(*said);
    return *said;
  }
  return settings_file_account();
}

}  // namespace vorlen::claude_code
