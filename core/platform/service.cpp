// The background service's systemd user unit; see service.h.
#include "core/platform/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/platform/child_register.h"
#include "core/platform/known_folders.h"
#include "core/platform/os_error.h"
#include "core/platform/process.h"

namespace vorlen {
namespace fs = std::filesystem;

namespace {

std::string label() { return std::string(kServiceLabel); }

Result<ChildOutput> systemctl(std::vector<std::string> args) {
  ChildSpec child;
  child.program = "systemctl";
  child.args = {"--user"};
  for (auto& a : args) child.args.push_back(std::move(a));
  child.env = full_child_environment();
  ChildLimits limits;
  limits.time_limit = kSystemctlTimeLimit;
  limits.max_output = 64 * 1024;
  return run_child(child, limits);
}

std::string_view trim_line_ends(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool running_as_service() { return std::getenv(kServiceEnvVar) != nullptr; }

std::optional<fs::path> service_unit_file() {
  auto config = config_home();
  if (!config) return std::nullopt;
  return *config / "systemd" / "user" / label();
}

bool service_running() {
  auto out = systemctl({"is-active", label()});
  // "inactive" and "failed" come with a non-zero exit; the text is checked
  // whole all the same, so that a line containing "active" is not enough.
  return out && out->code == 0 && trim_line_ends(out->out) == "active";
}

std::string deferred_bootout_script(bool with_file) {
  std::string unit = label();
  std::string script = "sleep 1; systemctl --user disable " + unit + "; ";
  if (with_file) script += "rm -f -- \"$1\"; ";
  script += "systemctl --user stop " + unit;
  return script;
}

Status bootout_service(bool deferred) {
  std::optional<fs::path> file = service_unit_file();
  if (!deferred) {
    (void)systemctl({"disable", "--now", label()});
    if (file) {
      std::error_code ec;
      fs::remove(*file, ec);
    }
    return ok_status();
  }

  std::string script = deferred_bootout_script(file.has_value());
  std::string file_text = file ? file->string() : std::string();
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(),
                             const_cast<char*>("sh")};
  if (file) argv.push_back(file_text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries = full_child_environment();
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A session of its own, no standard streams and nothing of this process
  // open: the script outlives the caller, which is about to end.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  // Spared by the stop, which may come within its first second, and reaped
  // when it ends, so that it never lingers as a zombie of this process.
  let_child_outlive(pid);
  return ok_status();
}

}  // namespace vorlen
