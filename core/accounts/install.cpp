// Plugging the coding-agent programs into the rest of the program: the turn
// engine's runner, the model choices' presence checks, and the dispatcher's
// account operations and settings-view probes.
#include "core/accounts/accounts.h"
#include "core/agents/seams.h"
#include "core/claude_code/claude_code.h"
#include "core/claude_code/coding_run.h"
#include "core/codex/codex.h"
#include "core/gemini_cli/gemini_cli.h"
#include "core/providers/providers.h"
#include "core/rpc/account_ops.h"

namespace vorlen::accounts {

void install_coding_agents() {
  claude_code::Launches launches{claude_code::launch_claude_code, codex::launch_codex,
                                 gemini_cli::launch_gemini_cli};
  agents::set_coding_cli_runner([launches](const std::shared_ptr<CoreState>& state,
                                           const agents::CodingRun& run,
                                           const CancelToken& cancel) {
    return claude_code::run_coding_cli(state, run, cancel, launches);
  });

  providers::set_cli_presence(starter_checks().cli);

  rpc::AccountOps ops;
  ops.sign_in = [](const std::shared_ptr<CoreState>&, const std::string& provider) -> Result<Json> {
    (void)run_account_probe(provider);
    return account_sign_in(provider);
  };
  ops.connect = [](const std::shared_ptr<CoreState>& state,
                   const std::string& provider) -> Result<Json> {
    return connect_state_json(VORLEN_TRY(account_connect(state, provider)));
  };
  ops.connect_code = [](const std::string& provider, const std::string& code) -> Result<Json> {
    VORLEN_TRY(account_connect_code(provider, code));
    return Json::object();
  };
  ops.connect_state = []() -> Result<Json> {
    Json list = Json::array();
    for (const ConnectState& s : account_connect_states()) list.push_back(connect_state_json(s));
    return list;
  };
  ops.probes.claude_installed = [] { return claude_code::claude_installed(); };
  ops.probes.probe = [](const std::string& account) { return probe_accounts(account); };
  ops.starter_checks = starter_checks;
  rpc::set_account_ops(std::move(ops));
}

}  // namespace vorlen::accounts
