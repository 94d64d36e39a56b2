// Whether each coding-agent program is installed and signed in, as the
// settings view, the sign-in and the starter-model switch ask it.
#include <atomic>

#include "core/accounts/accounts.h"
#include "core/claude_code/claude_code.h"
#include "core/codex/codex.h"
#include "core/gemini_cli/gemini_cli.h"

namespace vorlen::accounts {

namespace {

// Raised while a fresh probe runs: Claude Code's cached answer is not used
// meanwhile. Not counted: overlapping probes do not nest.
std::atomic<bool> g_probing{false};

std::optional<std::string> codex_note(bool signed_in) {
  std::optional<std::filesystem::path> file = codex::codex_auth_file();
  if (!file) return std::nullopt;
  if (signed_in) {
    return "An older ChatGPT login is still in a plain file (" + file->string() +
           "). Dunmir uses the one in your system keyring; Codex's \"codex logout\" removes the "
           "file if "
           "you don't use Codex yourself.";
  }
  return std::string(
      "Your ChatGPT login is in a plain file any program could read. Sign in again and Dunmir "
      "keeps it in your system keyring instead.");
}

}  // namespace

AccountStatus probe_accounts(std::string_view provider) {
  AccountStatus s;
  if (provider == "chatgpt") {
    s.signed_in = codex::codex_signed_in();
    s.note = codex_note(s.signed_in);
    s.installed = codex::codex_installed();
  } else if (provider == "gemini") {
    s.installed = gemini_cli::gemini_installed();
    s.signed_in = gemini_cli::gemini_signed_in();
  } else if (provider == "claude") {
    s.installed = claude_code::claude_installed();
    s.signed_in = claude_code::claude_signed_in(g_probing.load());
  }
  return s;
}

AccountStatus run_account_probe(std::string_view provider) {
  g_probing.store(true);
  AccountStatus s = probe_accounts(provider);
  g_probing.store(false);
  return s;
}

StarterChecks starter_checks() {
  StarterChecks checks;
  checks.claude_signed_in = [] { return run_account_probe("claude").signed_in; };
  checks.cli.installed = [](std::string_view program) {
    if (program == "claude") return claude_code::claude_installed();
    if (program == "codex") return codex::codex_installed();
    if (program == "gemini") return gemini_cli::gemini_installed();
    return false;
  };
  checks.cli.signed_in = [](std::string_view program) {
    if (program == "claude") return claude_code::claude_signed_in(false);
    if (program == "codex") return codex::codex_signed_in();
    if (program == "gemini") return gemini_cli::gemini_signed_in();
    return false;
  };
  return checks;
}

}  // namespace vorlen::accounts
