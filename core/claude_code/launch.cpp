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

Result<StreamChild> start_cli(const StreamChildSpec& spec) {
  auto child = StreamChild::start(spec);
  if (!child) return Error::wrap("running " + spec.program, child.error());
  return child;
}

}  // namespace vorlen::claude_code
