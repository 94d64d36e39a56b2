// The agents' workspaces and the paths that tools name.
//
// Each agent works in a folder of its own under the data folder's
// `workspaces`: "<agent id>-<slug>", with a private `.tmp` inside. A tool
// names a path as text; `resolve_tool_path` makes it absolute (lexically,
// "~" expanded, relative paths taken from the workspace) and
// `workspace_path` decides whether it stays inside the workspace.
//
// Containment is checked twice: lexically (the workspace is a component-wise
// prefix of the normalised path) and on the real file system (where the path
// leads once every symbolic link on the way is followed, dangling links
// included), so a link inside the workspace that points elsewhere does not
// let a tool reach outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.h"

namespace vorlen {
struct CoreState;
namespace db {
struct Agent;
}
}  // namespace vorlen

namespace vorlen::sandbox {

using std::filesystem::path;

// The private temporary folder inside every workspace.
inline constexpr std::string_view kTmpFolder = ".tmp";

// The name of the agent's workspace folder: "<id>-<slug>", the slug cut to
// keep the name within the file system's 255 bytes.
std::string workspace_folder_name(std::int64_t agent_id, std::string_view slug);

// The agent's workspace: `workspaces` / "<id>-<slug>", created with its
// `.tmp` subfolder (and any missing parents, mode 0700) when missing, as a
// canonical absolute path. Fails with the file system's error, or when the
// slug cannot name one folder (empty, ".", "..", or holding "/").
Result<path> agent_workspace(const path& workspaces, std::int64_t agent_id, std::string_view slug);
// The workspace of the live village's agent, made when missing: under
// `workspaces` itself, or under its village's folder there when the agent's
// id names another village's workspace (core/state/agent_places.h). Every
// reader of an agent's workspace comes through here.
Result<path> workspace_of(CoreState& state, const db::Agent& agent);
// The same by the agent's id and a slug.
Result<path> workspace_at(CoreState& state, std::int64_t agent_id, std::string_view slug);
// That workspace's path as named (not made, no link in it followed), for
// moving or removing it whole; fails as `agent_workspace` does on a slug
// that can't name a folder.
Result<path> workspace_place(CoreState& state, std::int64_t agent_id, std::string_view slug);

// "." parts dropped, each ".." removing the part before it (never above the
// root), empty parts dropped. Nothing on disk is consulted.
path lexical_normal(const path& p);

// Whether `dir` is a component-wise prefix of `p` (equal counts); both are
// compared as given.
bool path_within(const path& dir, const path& p);

// Where `p` (absolute) really leads: every symbolic link on the way followed,
// also a dangling last one; the part that does not exist kept lexically.
// Fails only on a loop of links (or more than 40) or an unreadable link.
Result<path> real_location(const path& p);

// Whether `p` lies inside `dir` both lexically and once links are followed.
// `dir` should be canonical. A path whose links cannot be followed is not
// inside.
bool inside_folder(const path& dir, const path& p);

// The absolute path a tool means by `text`, without any containment test:
// trimmed of white space; "~" alone is the home folder (an empty path when
// there is none), "~/" + rest is the home folder joined with rest; an
// absolute path stays; a relative one is joined onto the workspace; then
// normalised with `lexical_normal`.
path resolve_tool_path(const path& workspace, std::string_view text);

// The outcome of `workspace_path`: the normalised path inside the
// workspace, or the refusal text that becomes a petition's reason.
struct Outside {
  std::string reason;
};
using WorkspacePath = std::variant<path, Outside>;

// Trims `text`, joins a relative path onto the workspace, normalises it, and
// gives it when it lies inside the workspace (lexically and on disk);
// otherwise the refusal: the joined path followed by " is outside the
// workspace" (with where it leads when only a link takes it outside).
WorkspacePath workspace_path(const path& workspace, std::string_view text);

}  // namespace vorlen::sandbox
