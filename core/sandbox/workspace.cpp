// Workspaces and tool paths; see workspace.h.
#include "core/sandbox/workspace.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <system_error>

#include "core/base/unicode.h"
#include "core/db/records.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"
#include "core/platform/known_folders.h"
#include "core/platform/os_error.h"
#include "core/state/agent_places.h"
#include "core/state/state.h"

namespace vorlen::sandbox {

namespace {

// How many links one resolution may follow, as the kernel allows.
constexpr int kMaxLinks = 40;

Status check_slug(std::string_view slug) {
  if (slug.empty() || slug == "." || slug == ".." || slug.find('/') != std::string_view::npos ||
      slug.find('\0') != std::string_view::npos) {
    return Error("the agent's name \"" + std::string(slug) + "\" can't name a workspace folder");
  }
  return ok_status();
}

}  // namespace

std::string workspace_folder_name(std::int64_t agent_id, std::string_view slug) {
  return fit_file_name(std::to_string(agent_id) + "-", slug);
}

Result<path> agent_workspace(const path& workspaces, std::int64_t agent_id, std::string_view slug) {
  VORLEN_TRY(check_slug(slug));
  path dir = workspaces / workspace_folder_name(agent_id, slug);
  VORLEN_TRY_CTX("preparing the workspace " + dir.string(), create_private_dir(dir / kTmpFolder));
  std::error_code ec;
  path canonical = std::filesystem::canonical(dir, ec);
  if (ec) return os_error("preparing the workspace " + dir.string(), ec.value());
  return canonical;
}

Result<path> workspace_of(CoreState& state, const db::Agent& agent) {
  return workspace_at(state, agent.id, agent.slug);
}

Result<path> workspace_at(CoreState& state, std::int64_t agent_id, std::string_view slug) {
  VORLEN_TRY(check_slug(slug));
  return agent_workspace(VORLEN_TRY(agent_workspaces_folder(state, agent_id)), agent_id, slug);
}

Result<path> workspace_place(CoreState& state, std::int64_t agent_id, std::string_view slug) {
  VORLEN_TRY(check_slug(slug));
  return VORLEN_TRY(agent_workspaces_folder(state, agent_id)) /
         workspace_folder_name(agent_id, slug);
}

path lexical_normal(const path& p) {
  path out = p.root_path();
  std::vector<path> parts;
  for (const path& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  for (const path& part : parts) out /= part;
  return out;
}

bool path_within(const path& dir, const path& p) {
  auto d = dir.begin(), de = dir.end();
  auto q = p.begin(), qe = p.end();
  for (; d != de; ++d) {
    if (d->empty()) continue;  // a trailing separator of `dir`
    if (q == qe || *q != *d) return false;
    ++q;
  }
  return true;
}

Result<path> real_location(const path& p) {
  std::deque<path> rest;
  for (const path& part : lexical_normal(p).relative_path()) rest.push_back(part);
  path out = p.root_path().empty() ? path("/") : p.root_path();
  bool missing = false;  // from here on nothing exists: kept lexically
  int links = 0;
  while (!rest.empty()) {
    path part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    path next = out / part;
    if (missing) {
      out = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR)
        return os_error("looking at " + next.string(), errno);
      missing = true;
      out = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      out = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return os_error("following the links of " + p.string(), ELOOP);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return os_error("reading the link " + next.string(), errno);
    path target(std::string(buf, static_cast<std::size_t>(n)));
    if (target.is_absolute()) out = target.root_path();
    std::deque<path> spliced;
    for (const path& t : target.relative_path()) spliced.push_back(t);
    rest.insert(rest.begin(), spliced.begin(), spliced.end());
  }
  return out;
}

bool inside_folder(const path& dir, const path& p) {
  if (!path_within(dir, lexical_normal(p))) return false;
  auto real_dir = real_location(dir);
  auto real = real_location(p);
  return real_dir.ok() && real.ok() && path_within(*real_dir, *real);
}

path resolve_tool_path(const path& workspace, std::string_view text) {
  std::string t(trim(text));
  path joined;
  if (t == "~") {
    joined = home_dir().value_or(path());
  } else if (t.starts_with("~/")) {
    auto home = home_dir();
    joined = home ? *home / t.substr(2) : path(t.substr(2));
  } else if (path(t).is_absolute()) {
    joined = path(t);
  } else {
    joined = workspace / t;
  }
  if (joined.empty()) return joined;
  return lexical_normal(joined);
}

WorkspacePath workspace_path(const path& workspace, std::string_view text) {
  std::string t(trim(text));
  path joined = path(t).is_absolute() ? path(t) : workspace / t;
  path normal = lexical_normal(joined);
  if (!path_within(workspace, normal)) {
    return Outside{joined.string() + " is outside the workspace"};
  }
  auto real_ws = real_location(workspace);
  auto real = real_location(normal);
  if (!real_ws.ok() || !real.ok()) {
    return Outside{joined.string() + " is outside the workspace (its links can't be followed)"};
  }
  if (!path_within(*real_ws, *real)) {
    return Outside{joined.string() + " is outside the workspace (it leads to " + real->string() +
                   ")"};
  }
  return normal;
}

}  // namespace vorlen::sandbox
