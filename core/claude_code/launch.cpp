// What the three launches share; see launch.h.
#include "core/claude_code/launch.h"

#include <atomic>

namespace vorlen::claude_code {

namespace {
std::atomic<std::int64_t> g_run_limit_ms{kCliRunLimit.count()};
}

void set_cli_run_limit(std::chrono::milliseconds limit) { g_run_limit_ms.store(limit.count()); }
std::chrono::milliseconds cli_run_limit() {
  return std::chrono::milliseconds(g_run_limit_ms.load());
}

Result<StreamChild> start_cli(const StreamChildSpec& cmd) {
  auto child = StreamChild::start(cmd);
  if (!child) return Error::wrap("running " + cmd.program, child.error());
  return child;
}

std::optional<int> run_short_command(const StreamChildSpec& cmd, std::chrono::milliseconds limit,
                                     const std::function<void(const std::string&)>& on_out) {
  auto child = StreamChild::start(cmd);
  if (!child) return std::nullopt;
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = child->next(until);
    if (!r || r->kind == ChildRead::Kind::idle) return std::nullopt;  // the handle kills it
    if (r->kind == ChildRead::Kind::ended) break;
    if (r->line.stream == ChildStream::out && on_out) on_out(r->line.bytes);
  }
  auto exited = child->wait_exit(until);
  if (!exited || !exited->has_value()) return std::nullopt;
  return **exited;
}

}  // namespace vorlen::claude_code
