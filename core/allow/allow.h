// Always-allow rules: what the human has allowed for good, per project and
// for the current run of the program, and the checks that decide whether a
// file path or a shell command is covered by them.
//
// A rule is a program (shell commands made only of allowed programs run
// without asking) or a folder (file work inside it goes on without asking).
// The human grants them by answering a sandbox petition "always"; the offer
// of that answer is an `AlwaysChoice` put in the petition's detail.
//
// Commands are read as bash reads them (quotes, escapes, operators,
// redirections, comments). A command whose structure cannot be seen in full
// gets no rule and no offer: substitutions, variables or globs in the
// program's place, assignments before a program, compound commands and
// function definitions, here-documents, redirections that write outside the
// workspace, programs named by a path, and risky programs: the ones that
// destroy or change the system, or that run another program.
//
// Folders are compared on the real file system (links followed), and a
// folder may only be allowed for good when it lies inside the home folder,
// is not the home folder itself, and holds no credentials or program data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::allow {

enum class RuleKind { program, folder };

// "program" or "folder".
std::string_view rule_kind_text(RuleKind kind);
std::optional<RuleKind> parse_rule_kind(std::string_view text);

struct Rule {
  RuleKind kind = RuleKind::program;
  std::string value;
  bool operator==(const Rule&) const = default;
};

// The offer put under "always" in a sandbox petition's detail.
struct AlwaysChoice {
  RuleKind kind = RuleKind::folder;
  std::vector<std::string> values;  // one folder, or the program names
  std::string label;                // "Always allow " + what is allowed
  bool operator==(const AlwaysChoice&) const = default;
};

// {"kind": "folder", "label": ..., "value": folder} or
// {"kind": "programs", "label": ..., "value": [names]}.
Json always_json(const AlwaysChoice& choice);
// Reads that object back; none when it is not one.
std::optional<AlwaysChoice> always_from_json(const Json& value);

// ---- Commands ----

// Where a command runs: redirections are resolved from `cwd` and must stay
// inside `workspace`. Once the line has run cd, pushd or popd, a relative
// target could lie anywhere, so the command gets no program list.
struct CommandScope {
  std::filesystem::path workspace;
  std::filesystem::path cwd;
};

// The distinct program names of a command in order of first appearance, or
// none when its structure cannot be seen in full (see above) or it names no
// program.
std::optional<std::vector<std::string>> split_programs(std::string_view command,
                                                       const CommandScope& scope);

// Whether a program may never be allowed for good (exact, case-sensitive
// name); `args` lets a program that runs others only with some options
// (find -exec) count as risky then.
bool is_risky_program(std::string_view program, const std::vector<std::string>& args = {});

// The programs offer, or none: none when the reason names "administrator" or
// the command gets no program list.
std::optional<AlwaysChoice> offer_always_programs(std::string_view command, std::string_view reason,
                                                  const CommandScope& scope);

// Whether every program of the command is the value of a program rule (and
// the command gets a program list at all, and the reason does not name
// "administrator").
bool command_granted(const std::vector<Rule>& rules, std::string_view command,
                     std::string_view reason, const CommandScope& scope);

// ---- Folders ----

// The folders a folder rule may never cover: the home folder itself is
// refused separately; these are its credential and program-data folders,
// and the program's own data folder wherever it lies.
struct FolderLimits {
  std::filesystem::path home;       // empty: no home folder, nothing allowable
  std::filesystem::path data_root;  // the program's data folder; may be empty
};
// The limits of this user and this program's data folder.
FolderLimits folder_limits(const CoreState& state);

// Whether a folder may be allowed for good: absolute, inside the home folder
// but not the home folder, not under its protected folders (`.ssh`,
// `.gnupg`, `.aws`, `.config`, `.local`, `.cache`, ...) nor the data folder,
// with no "Keychains" in it; checked on the folder's real location too.
bool folder_allowable(const std::filesystem::path& folder, const FolderLimits& limits);

// The folders offer for a tool and path, or none: the folder is the path
// itself for "list_files", else its parent.
std::optional<AlwaysChoice> offer_always_folder(std::string_view tool,
                                                const std::filesystem::path& path,
                                                const FolderLimits& limits);

// Whether the path lies inside (or is) the folder of a folder rule that may
// still be allowed for good, both lexically and once links are followed.
bool folder_granted(const std::filesystem::path& path, const std::vector<Rule>& rules,
                    const FolderLimits& limits);

// ---- Stored rules ----

// The project's rules recorded in this run, in the order granted; rows of
// other kinds left out; empty when the query fails. Takes the database lock.
std::vector<Rule> load_project_grants(CoreState& state, std::int64_t project_id);

// The rules of the agent's current project (its running task's, else its
// current chat's) for this run; none when it has no current project.
std::vector<Rule> agent_grants(CoreState& state, std::int64_t agent_id);

// Records the offer as rules of the project for this run (one row per
// program, or the folder). Takes the database lock.
Status store_always_choice(CoreState& state, std::int64_t project_id, const AlwaysChoice& choice);

// The listing of the settings panel: every rule of this run of every open
// project of the settlement shown now, projects in id order.
Result<Json> allow_rules_view(CoreState& state);

// Deletes the rule from the given project, or from every open project of
// the settlement shown now (rows of any run), then announces "settings".
Status remove_allow_rule(CoreState& state, const Rule& rule, std::optional<std::int64_t> project);

}  // namespace vorlen::allow
