// What the operations on coding-agent accounts call in the coding-agent
// providers, which build on this component and so register their functions
// here when the program starts (`set_account_ops`). Until they do, the arms
// answer "not available yet" and the settings view shows every program as
// not installed and not signed in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/settings/settings.h"
#include "core/vorlen/starter_model.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

struct AccountOps {
  // Each gives the operation's answer or its one error text.
  std::function<Result<Json>(const std::shared_ptr<CoreState>&, const std::string& provider)>
      sign_in;
  std::function<Result<Json>(const std::shared_ptr<CoreState>&, const std::string& provider)>
      connect;
  std::function<Result<Json>(const std::string& provider, const std::string& code)> connect_code;
  std::function<Result<Json>()> connect_state;
  // The programs' status for the settings view.
  AccountProbes probes;
  // What the starter-model switch after a stored key asks of the programs.
  std::function<StarterChecks()> starter_checks;
};
// Installs them (all at once).
void set_account_ops(AccountOps ops);
AccountOps account_ops();

}  // namespace vorlen::rpc
