// The tunnel supervisor; see tunnel.h.
//
// States of one supervisor: searching (find the client, open the log,
// start the child), running (wait for the child's exit or the cancellation),
// waiting (the delay or the cancellation), ended. Cancellation is noticed
// while running and while waiting; a child started just as the token fired
// is killed at the first wait on it.
#include "core/cloud/tunnel.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/platform/child_stream.h"
#include "core/platform/files.h"
#include "core/platform/known_folders.h"
#include "core/platform/process.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::cloud {

namespace fs = std::filesystem;

std::atomic<std::uint32_t> tunnel_child_pid{0};

void kill_tunnel_tree() {
  std::uint32_t pid = tunnel_child_pid.exchange(0);
  if (pid == 0) return;
  // The child leads a process group of its own: end the group, and the
  // child itself should it have left it.
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

namespace {

void say_on_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The log for the child's output, appended to; the null device when the log
// cannot be opened, so that the child still starts.
int open_output(const std::optional<fs::path>& folder) {
  if (folder) {
    // Without waiting, and only onto an ordinary file: a pipe in the log's
    // place would hold the open until something read it.
    int fd = ::open((*folder / kTunnelLog).c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) {
      struct stat st {};
      int flags = ::fcntl(fd, F_GETFL);
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
          ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        return fd;
      }
      ::close(fd);
    }
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Clears the shared id only while it is still this child's: a newer
// supervisor's child must stay known to `kill_tunnel_tree`.
void forget_child(std::uint32_t pid) {
  std::uint32_t expected = pid;
  tunnel_child_pid.compare_exchange_strong(expected, 0);
}

}  // namespace

TunnelWorld program_tunnel_world() {
  TunnelWorld world;
  world.log_folder = log_dir();
  world.say = say_on_stderr;
  return world;
}

void run_tunnel(const fs::path& pid_file, const std::string& token, const CancelToken& cancel,
                const TunnelWorld& world) {
  if (world.log_folder) (void)create_private_dir(*world.log_folder);
  std::chrono::seconds delay = kFirstDelay;
  for (;;) {
    auto client = world.find();
    if (!client) {
      if (world.say) world.say("[tunnel] cloudflared not found");
      return;
    }
    StreamChildSpec cmd;
    cmd.program = client->string();
    cmd.args = {"tunnel", "--no-autoupdate", "--pidfile", pid_file.string(), "run"};
    cmd.env = full_child_environment();
    cmd.env.push_back("TUNNEL_TOKEN=" + token);
    int output = open_output(world.log_folder);
    cmd.output_fd = output;
    auto child = StreamChild::start(cmd);
    auto started = world.now();
    if (output >= 0) ::close(output);

    if (!child) {
      if (world.say) world.say("[tunnel] couldn't start cloudflared: " + child.error().render());
    } else {
      auto pid = static_cast<std::uint32_t>(child->pid());
      tunnel_child_pid.store(pid);
      auto exited = child->wait_exit(std::nullopt, &cancel);
      if (!exited) {
        // Cancelled: the wait has killed the group; reap the child, forget
        // it and end.
        (void)child->wait_exit();
        forget_child(pid);
        return;
      }
      forget_child(pid);
    }
    if (world.now() - started > kLongestDelay) delay = kFirstDelay;
    if (!world.wait(delay, cancel)) return;
    delay = std::min(delay * 2, kLongestDelay);
  }
}

void cancel_tunnel(CoreState& state) {
  std::optional<CancelToken> token;
  {
    auto slot = state.tunnel_cancel.lock();
    token = std::exchange(*slot, std::nullopt);
  }
  if (token) token->cancel();
}

void start_tunnel(CoreState& state) { start_tunnel(state, program_tunnel_world()); }

void start_tunnel(CoreState& state, const TunnelWorld& world) {
  std::string token = current_settings(state).cloud.tunnel_token;
  if (token.empty()) return;
  cancel_tunnel(state);
  fs::path pid_file = state.paths.root / kPidFile;
  CancelToken cancel;
  {
    auto slot = state.tunnel_cancel.lock();
    *slot = cancel;
  }
  // The leftovers are looked for on the supervisor's thread: the process
  // listing is a program of the system that may take its whole time limit,
  // and the start (or the registration) that calls this must not wait on it.
  std::thread([pid_file, token, cancel, world] {
    if (auto client = world.find()) {
      unsigned stopped = stop_stray_tunnels(*client, pid_file, world.stray);
      if (stopped > 0 && world.say) {
        world.say("[tunnel] stopped " + std::to_string(stopped) + " left over from an earlier run");
      }
    }
    if (cancel.cancelled()) return;
    run_tunnel(pid_file, token, cancel, world);
  }).detach();
}

}  // namespace vorlen::cloud
