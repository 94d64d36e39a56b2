// Finding the coding-agent programs and the environment they start with;
// see cli_find.h.
#include "core/claude_code/cli_find.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/platform/known_folders.h"
#include "core/platform/process.h"

namespace vorlen::claude_code {

namespace {

bool regular_file(const path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool executable_file(const path& p) { return regular_file(p) && ::access(p.c_str(), X_OK) == 0; }

// PATH's entries in order; an empty entry stands for the current folder.
std::vector<std::string> path_entries() {
  std::vector<std::string> out;
  std::optional<std::string> value = env_value("PATH");
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    std::size_t colon = rest.find(':');
    out.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// The "bin" folders of the Node versions that nvm installed, greatest name
// first.
std::vector<path> nvm_bins(const path& home) {
  std::vector<path> versions;
  std::error_code ec;
  std::filesystem::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    versions.push_back(it->path());
  }
  std::sort(versions.begin(), versions.end());
  std::vector<path> out;
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) out.push_back(*v / "bin");
  return out;
}

std::vector<path> search_folders(const CliRequest& request) {
  std::vector<path> folders;
  for (const std::string& entry : path_entries()) folders.emplace_back(entry.empty() ? "." : entry);
  if (std::optional<path> home = home_dir()) {
    for (std::string_view extra : request.home_folders) folders.push_back(*home / extra);
    folders.push_back(*home / ".local" / "bin");
    folders.push_back(*home / ".npm-global" / "bin");
    for (path& bin : nvm_bins(*home)) folders.push_back(std::move(bin));
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  if (std::optional<std::string> appdata = env_value("APPDATA")) {
    folders.push_back(path(*appdata) / "npm");
  }
  return folders;
}

constexpr std::string_view kKeptNames[] = {
    "HOME",     "USER",  "LOGNAME",
    "TMPDIR",   "LANG",  "LC_ALL",
    "LC_CTYPE", "SHELL", "__CF_USER_TEXT_ENCODING",
};

}  // namespace

std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<path> npm_global_prefix() {
  std::optional<path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".npm-global";
}

std::optional<path> find_cli(const CliRequest& request) {
  if (std::optional<std::string> named = env_value(request.override_var)) {
    if (!named->empty() && regular_file(*named)) return path(*named);
  }
  for (const path& folder : search_folders(request)) {
    path candidate = folder / request.name;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<path> find_connect_program(std::string_view provider) {
  return find_cli(provider == "claude" ? kClaudeCli : kCodexCli);
}

Result<std::string> cli_search_path(const path& program) {
  std::vector<std::string> entries;
  if (program.has_parent_path()) entries.push_back(program.parent_path().string());
  for (std::string& e : path_entries()) entries.push_back(std::move(e));
  entries.emplace_back("/opt/homebrew/bin");
  entries.emplace_back("/usr/local/bin");
  std::string joined;
  for (const std::string& e : entries) {
    if (e.find(':') != std::string::npos) return Error("path segment contains separator `:`");
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  return joined;
}

Result<std::vector<std::string>> reduce_cli_env(const path& program,
                                                std::span<const std::string_view> extra) {
  std::string search = VORLEN_TRY(cli_search_path(program));
  std::vector<std::string_view> names(std::begin(kKeptNames), std::end(kKeptNames));
  names.insert(names.end(), extra.begin(), extra.end());
  std::vector<std::string> out{"PATH=" + search};
  std::vector<std::string_view> copied;
  for (std::string_view name : names) {
    if (is_secret_variable(name) || name == "PATH") continue;
    if (std::find(copied.begin(), copied.end(), name) != copied.end()) continue;
    if (std::optional<std::string> v = env_value(name)) {
      out.push_back(std::string(name) + "=" + *v);
      copied.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> inherited_cli_env(std::string_view search_path) {
  std::vector<std::string> out;
  for (auto& [name, value] : current_environment()) {
    if (name == "PATH") continue;
    if (is_secret_variable(name) && name != "GEMINI_API_KEY") continue;
    out.push_back(name + "=" + value);
  }
  out.push_back("PATH=" + std::string(search_path));
  return out;
}

}  // namespace vorlen::claude_code
