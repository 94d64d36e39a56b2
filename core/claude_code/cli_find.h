// Finding the coding-agent programs and their installers, and the
// environment every such program is started with.
//
// The programs (Claude Code, Codex, Gemini CLI) and the package managers that
// install them (npm, Homebrew) are outside programs that the human installs
// however they like; nothing records where they ended up, so every lookup
// searches again: first the program's override variable, then PATH, then the
// usual per-user and system folders. Nothing here is cached, and nothing
// fails: a miss is simply "not found".
//
// Programs are found by their bare names with the execute bit set; there is
// no extension to add on Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vorlen::claude_code {

using std::filesystem::path;

// One program to look for: its base name, the variable that may name it
// directly, and folders under the home folder to search before the common
// ones.
struct CliRequest {
  std::string_view name;
  std::string_view override_var;
  std::span<const std::string_view> home_folders;
};

inline constexpr std::string_view kClaudeHomeFolders[] = {".claude/local"};
inline constexpr CliRequest kClaudeCli{"claude", "VORLEN_CLAUDE", kClaudeHomeFolders};
inline constexpr CliRequest kCodexCli{"codex", "VORLEN_CODEX", {}};
inline constexpr CliRequest kGeminiCli{"gemini", "VORLEN_GEMINI", {}};
inline constexpr CliRequest kNpmCli{"npm", "VORLEN_NPM", {}};
inline constexpr CliRequest kBrewCli{"brew", "VORLEN_BREW", {}};

// The folder npm installs the programs into (`--prefix`), under the home
// folder; its "bin" is one of the searched folders. None without a home.
std::optional<path> npm_global_prefix();

// The program's full path, or none. The override variable, when set to the
// path of an existing regular file, wins as it is; otherwise these folders
// are searched in order for a regular file of that name with the execute
// bit: the entries of PATH (an empty entry is the current folder); under the
// home folder the request's own folders, ".local/bin", ".npm-global/bin" and
// the "bin" of every ".nvm/versions/node" entry, greatest name first (by
// text, not by version); "/opt/homebrew/bin"; "/usr/local/bin"; and "npm"
// under the folder APPDATA names, when it is set.
std::optional<path> find_cli(const CliRequest& request);

// The program an account sign-in works with: Claude Code for "claude",
// Codex for every other provider.
std::optional<path> find_connect_program(std::string_view provider);

// The PATH a started program receives: the program's own folder, this
// process's PATH entries, "/opt/homebrew/bin" and "/usr/local/bin", joined
// with ":". An entry that holds ":" cannot be joined and fails.
Result<std::string> cli_search_path(const path& program);

// The reduced environment of a started program: nothing inherited but PATH
// (the search path above) and, when set here, HOME, USER, LOGNAME, TMPDIR,
// LANG, LC_ALL, LC_CTYPE, SHELL, __CF_USER_TEXT_ENCODING and then each of
// `extra`, copied unchanged. The program's own secrets never pass.
Result<std::vector<std::string>> reduce_cli_env(const path& program,
                                                std::span<const std::string_view> extra = {});

// The inherited environment for programs that get it whole (Gemini CLI and
// its probe): everything here less the program's own secrets, except
// GEMINI_API_KEY, which is the human's key for that very program; PATH
// replaced by `search_path`.
std::vector<std::string> inherited_cli_env(std::string_view search_path);

// The text of a variable when it is set, else none.
std::optional<std::string> env_value(std::string_view name);

}  // namespace vorlen::claude_code
