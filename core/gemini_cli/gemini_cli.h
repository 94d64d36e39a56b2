// Google's Gemini CLI as a provider ("gemini:" models), signed in with the
// human's Google account or an API key.
//
// The launch finds the program, checks its sign-in, writes the program's
// settings (the local MCP endpoint with the run's token, every built-in tool
// off) and the system prompt into the agent's folder, asks the program once
// whether it offers "stream-json" output, starts it with the arguments built
// here and reads its output: line by line with live text for stream-json,
// one JSON object otherwise.
//
// Unlike the other two programs, Gemini CLI inherits this process's
// environment (less the program's own secrets, but with the human's
// GEMINI_API_KEY), with PATH replaced by the search path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/claude_code/cli_output.h"
#include "core/claude_code/launch.h"

namespace vorlen::gemini_cli {

using claude_code::CliReply;
using claude_code::LaunchInput;

inline constexpr std::string_view kGeminiMissing =
    "The Google sign-in needs Google's Gemini CLI. In Settings, choose Install for Gemini.";
inline constexpr std::string_view kGeminiSignedOut =
    "Sign in with Google first: Settings → Providers → Gemini → Sign in.";
inline constexpr std::string_view kGeminiTooLong =
    "Gemini took more than 30 minutes and was stopped";
inline constexpr std::string_view kGeminiSignInExpired =
    "Gemini's Google sign-in is missing or has expired. In Settings, choose Sign in for Gemini, "
    "then try again.";

// ---- Settings and arguments ----

// The settings object written to ".gemini/settings.json" (keys sorted).
Json gemini_settings(std::uint16_t port, std::string_view token);
// A fresh version-4 UUID, 36 characters.
std::string new_session_id();
// The arguments after the program's path; `format` is "stream-json" or "json".
// The prompt is no argument: the program reads it on standard input.
std::vector<std::string> gemini_args(std::string_view model, bool resume, std::string_view session,
                                     std::string_view format);

// ---- Output ----

// Folds one stream-json line into the live buffer; true when it carried
// assistant text. The launch bounds the buffer with `live_text_after`.
bool gemini_live_text(std::string_view line, std::string& buffer);

providers::Usage gemini_usage(const Json& stats);
std::string gemini_error(std::string_view message, const Json& code);
// "Gemini failed: " and the program's own words, standard error first.
std::string gemini_failed(std::string_view err, std::string_view out);

// The stream-json form. The live buffer and the whole assistant text each
// end the reading once past the text bound.
class GeminiStreamFold : public claude_code::OutputFold {
 public:
  std::string_view label() const override { return "Gemini"; }
  Status line(std::string_view line) override;
  Result<CliReply> finish(std::string_view out, std::string_view err) override;

 private:
  std::string live_;
  std::string whole_;
  std::string session_;
  providers::Usage usage_;
  bool result_seen_ = false;
  std::optional<std::pair<std::string, Json>> error_;
};

// The single-object form: the output from its first "{" on, kept up to the
// bound of a whole answer (past it the reading ends); an answer whose text
// is past the text bound fails.
class GeminiJsonFold : public claude_code::OutputFold {
 public:
  std::string_view label() const override { return "Gemini"; }
  Status line(std::string_view line) override;
  Result<CliReply> finish(std::string_view out, std::string_view err) override;

 private:
  std::string text_;
  bool started_ = false;
};

Result<CliReply> read_gemini_stream(std::string_view out, std::string_view err);
Result<CliReply> read_gemini_json(std::string_view out, std::string_view err);

// ---- Presence and launch ----

bool gemini_installed();
// GEMINI_API_KEY set (even empty), else ~/.gemini/oauth_creds.json exists.
bool gemini_signed_in();

// How long the "--help" probe may run. Tests shorten it.
void set_gemini_probe_limit(std::chrono::milliseconds limit);

Result<CliReply> launch_gemini_cli(LaunchInput& in);

}  // namespace vorlen::gemini_cli
