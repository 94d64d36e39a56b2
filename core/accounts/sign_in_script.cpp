// The sign-in commands the human can run by hand, and the small text pieces
// of the in-window sign-in.
#include "core/accounts/accounts.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/claude_code/cli_find.h"

namespace vorlen::accounts {

namespace {

using claude_code::find_cli;

constexpr std::string_view kNode = "https://nodejs.org";
constexpr std::string_view kKeyringSetting = "cli_auth_credentials_store=\"keyring\"";

// Node.js's npm is the installer a Linux machine has at hand (a Homebrew
// found on it still serves, but is not what the person is sent to get).
std::string needs_installer(std::string_view what) {
  return "echo 'Dunmir needs Node.js (" + std::string(kNode) + ") to install " + std::string(what) +
         ". Install it, then press Sign in again.'";
}

}  // namespace

std::optional<std::string> find_sign_in_url(std::string_view line) {
  std::size_t at = line.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  std::u32string rest = to_u32(line.substr(at));
  std::size_t end = 0;
  while (end < rest.size()) {
    char32_t c = rest[end];
    if (is_white_space(c) || c == U'"' || c == U'\'' || c == U'<' || c == U'>') break;
    ++end;
  }
  std::string url = to_utf8(std::u32string_view(rest).substr(0, end));
  if (url.size() < 13) return std::nullopt;
  return url;
}

std::optional<std::string> install_command(std::string_view package, std::string_view formula) {
  if (auto brew = find_cli(claude_code::kBrewCli)) {
    return shell_quote(brew->string()) + " install " + std::string(formula);
  }
  if (auto npm = find_cli(claude_code::kNpmCli)) {
    return shell_quote(npm->string()) + " install -g " + std::string(package);
  }
  return std::nullopt;
}

Result<std::string> sign_in_script(std::string_view provider) {
  if (provider == "chatgpt") {
    if (auto codex = find_cli(claude_code::kCodexCli)) {
      return shell_quote(codex->string()) + " login -c " + shell_quote(kKeyringSetting);
    }
    if (auto install = install_command("@openai/codex", "codex")) {
      return *install + " && codex login -c " + shell_quote(kKeyringSetting);
    }
    return needs_installer("the ChatGPT app");
  }
  if (provider == "claude") {
    if (auto claude = find_cli(claude_code::kClaudeCli)) {
      return shell_quote(claude->string()) + " auth login";
    }
    // The same installation as the in-window sign-in: npm's package into
    // the per-user prefix, which needs no root.
    auto npm = find_cli(claude_code::kNpmCli);
    auto prefix = claude_code::npm_global_prefix();
    if (npm && prefix) {
      return shell_quote(npm->string()) + " install --global --prefix " +
             shell_quote(prefix->string()) + " @anthropic-ai/claude-code && " +
             shell_quote((*prefix / "bin" / "claude").string()) + " auth login";
    }
    return needs_installer("Claude Code");
  }
  if (provider == "gemini") {
    const std::string say =
        "echo 'Choose \"Sign in with Google\" and finish in your browser. When Gemini shows its "
        "prompt, type /quit.'";
    if (auto gemini = find_cli(claude_code::kGeminiCli)) {
      return say + "; " + shell_quote(gemini->string());
    }
    if (auto install = install_command("@google/gemini-cli", "gemini-cli")) {
      return *install + " && " + say + " && gemini";
    }
    return needs_installer("Gemini");
  }
  return Error("there's no account sign-in for " + echo_text(provider));
}

Error account_sign_in(std::string_view provider) {
  auto script = sign_in_script(provider);
  if (!script) return script.error();
  return Error("run this in a terminal: " + *script);
}

}  // namespace vorlen::accounts
