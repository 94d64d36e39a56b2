// Folder rules and the offers of sandbox petitions; see allow.h.
#include <algorithm>

#include "core/allow/allow.h"
#include "core/platform/known_folders.h"
#include "core/sandbox/workspace.h"
#include "core/state/state.h"

namespace vorlen::allow {

namespace {

using std::filesystem::path;

// Folders of the home folder that hold credentials, keys or programs' own
// data (this program's settings and secrets among them on Linux).
constexpr std::string_view kProtectedHomeFolders[] = {
    "Library", ".ssh",   ".gnupg", ".aws",    ".config",         ".vorlen-secrets",
    ".local",  ".cache", ".kube",  ".docker", ".password-store", ".pki",
};

bool allowable_as_given(const path& folder, const FolderLimits& limits) {
  if (!folder.is_absolute() || limits.home.empty()) return false;
  path home = sandbox::lexical_normal(limits.home);
  if (!sandbox::path_within(home, folder) || folder == home) return false;
  for (std::string_view name : kProtectedHomeFolders) {
    if (sandbox::path_within(home / name, folder)) return false;
  }
  if (!limits.data_root.empty() &&
      sandbox::path_within(sandbox::lexical_normal(limits.data_root), folder)) {
    return false;
  }
  return folder.string().find("Keychains") == std::string::npos;
}

}  // namespace

std::string_view rule_kind_text(RuleKind kind) {
  return kind == RuleKind::program ? "program" : "folder";
}

std::optional<RuleKind> parse_rule_kind(std::string_view text) {
  if (text == "program") return RuleKind::program;
  if (text == "folder") return RuleKind::folder;
  return std::nullopt;
}

Json always_json(const AlwaysChoice& choice) {
  Json out = Json::object();
  if (choice.kind == RuleKind::folder) {
    out["kind"] = "folder";
    out["value"] = choice.values.empty() ? std::string() : choice.values.front();
  } else {
    out["kind"] = "programs";
    out["value"] = choice.values;
  }
  out["label"] = choice.label;
  return out;
}

std::optional<AlwaysChoice> always_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto kind = value.find("kind");
  auto v = value.find("value");
  if (kind == value.end() || !kind->is_string() || v == value.end()) return std::nullopt;
  AlwaysChoice choice;
  if (auto label = value.find("label"); label != value.end() && label->is_string()) {
    choice.label = label->get<std::string>();
  }
  if (*kind == "folder" && v->is_string()) {
    choice.kind = RuleKind::folder;
    choice.values = {v->get<std::string>()};
    return choice;
  }
  if (*kind == "programs" && v->is_array() && !v->empty()) {
    choice.kind = RuleKind::program;
    for (const Json& name : *v) {
      if (!name.is_string()) return std::nullopt;
      choice.values.push_back(name.get<std::string>());
    }
    return choice;
  }
  return std::nullopt;
}

FolderLimits folder_limits(const CoreState& state) {
  FolderLimits limits;
  if (auto home = home_dir()) limits.home = *home;
  limits.data_root = state.paths.root;
  return limits;
}

bool folder_allowable(const path& folder, const FolderLimits& limits) {
  path normal = sandbox::lexical_normal(folder);
  if (!allowable_as_given(normal, limits)) return false;
  // The same once links are followed, on both sides: a link in the home
  // folder that leads to ~/.ssh is ~/.ssh.
  auto real = sandbox::real_location(normal);
  if (!real) return false;
  FolderLimits real_limits = limits;
  if (auto h = sandbox::real_location(sandbox::lexical_normal(limits.home))) real_limits.home = *h;
  if (!limits.data_root.empty()) {
    if (auto d = sandbox::real_location(sandbox::lexical_normal(limits.data_root))) {
      real_limits.data_root = *d;
    }
  }
  return allowable_as_given(*real, real_limits);
}

std::optional<AlwaysChoice> offer_always_folder(std::string_view tool, const path& p,
                                                const FolderLimits& limits) {
  path folder = tool == "list_files" ? p : p.parent_path();
  if (folder.empty() || (tool != "list_files" && p == p.root_path())) return std::nullopt;
  if (!folder_allowable(folder, limits)) return std::nullopt;
  path home = sandbox::lexical_normal(limits.home);
  path below = sandbox::lexical_normal(folder).lexically_relative(home);
  AlwaysChoice choice;
  choice.kind = RuleKind::folder;
  choice.values = {folder.string()};
  choice.label = "Always allow ~/" + below.string();
  return choice;
}

bool folder_granted(const path& p, const std::vector<Rule>& rules, const FolderLimits& limits) {
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    if (r.kind != RuleKind::folder) return false;
    path folder(r.value);
    return folder_allowable(folder, limits) &&
           sandbox::inside_folder(sandbox::lexical_normal(folder), p);
  });
}

}  // namespace vorlen::allow
