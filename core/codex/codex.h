// OpenAI's Codex as a provider ("chatgpt:" models), signed in with the
// human's ChatGPT account.
//
// The launch finds the program, checks its sign-in, writes the system prompt
// to "system.md" in the agent's folder, starts Codex with the arguments built
// here (its own tools, sub-agents, web search and plugins off, the sandbox
// read-only, so that it can act only through the local MCP endpoint), writes
// the prompt to its standard input and reads its JSON-lines output.
//
// Codex keeps its ChatGPT login in the system's credential store, which on
// Linux is the Secret Service over the session bus: the status check, the
// runs and the sign-in keep DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR so
// that Codex can reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/claude_code/cli_output.h"
#include "core/claude_code/launch.h"

namespace vorlen::codex {

using claude_code::CliReply;
using claude_code::LaunchInput;

// The variables Codex needs to reach its credential store on Linux.
inline constexpr std::string_view kKeyringVariables[] = {"DBUS_SESSION_BUS_ADDRESS",
                                                         "XDG_RUNTIME_DIR"};
// The setting that keeps Codex's login in the credential store.
inline constexpr std::string_view kKeyringSetting = "cli_auth_credentials_store=\"keyring\"";

inline constexpr std::string_view kCodexMissing =
    "The ChatGPT sign-in needs OpenAI's Codex app. In Settings, choose Install for ChatGPT.";
inline constexpr std::string_view kCodexSignedOut =
    "Sign in with ChatGPT first: Settings → Providers → ChatGPT → Sign in.";
inline constexpr std::string_view kCodexTooLong =
    "ChatGPT (Codex) took more than 30 minutes and was stopped";
inline constexpr std::string_view kCodexSignInExpired =
    "ChatGPT's sign-in has expired. In Settings, choose Sign in for ChatGPT, then try again.";

// ---- Arguments ----

// The text as a JSON string literal.
std::string json_quote(std::string_view text);
// Appends "-c" and "<key>=<value>".
void push_codex_setting(std::vector<std::string>& args, std::string_view key,
                        std::string_view value);
// The arguments after the program's path.
std::vector<std::string> codex_args(std::string_view model, const std::filesystem::path& folder,
                                    const std::optional<std::string>& effort,
                                    const std::optional<std::string>& thread, std::uint16_t port,
                                    const std::filesystem::path& instructions);

// ---- Output ----

// The text shown while Codex works: the whole text of an agent message that
// was updated or completed. The launch bounds it with `live_text_after`.
std::optional<std::string> codex_live_text(std::string_view line);

// The fold of a finished run: the last agent message is the answer; one past
// the text bound ends the reading.
class CodexFold : public claude_code::OutputFold {
 public:
  std::string_view label() const override { return "ChatGPT (Codex)"; }
  Status line(std::string_view line) override;
  Result<CliReply> finish(std::string_view out, std::string_view err) override;

 private:
  std::string answer_;
  std::string thread_;
  providers::Usage usage_;
  std::optional<std::string> error_;
};

Result<CliReply> read_codex_output(std::string_view out, std::string_view err);

// ---- Presence ----

bool codex_installed();

// How long the status command may run, and how long its answer is reused.
struct CodexStatusTimings {
  std::chrono::milliseconds status_limit{6000};
  std::chrono::seconds cache_life{10};
};
void set_codex_status_timings(CodexStatusTimings t);

// Whether Codex holds a ChatGPT login: "login status" exits 0. The command
// is bounded; one that runs past its limit is killed and counts as not
// signed in. Answers are reused while younger than the cache life; a
// program that is not found answers false and leaves the cache alone.
bool codex_signed_in();

// Codex's plain-file login ($CODEX_HOME or ~/.codex, "auth.json") when it
// exists.
std::optional<std::filesystem::path> codex_auth_file();

// ---- Launch ----

Result<CliReply> launch_codex(LaunchInput& in);

}  // namespace vorlen::codex
