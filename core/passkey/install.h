// Puts the phone policy and the Face ID operations in place on the bridge
// (`bridge::set_phone_hooks`). The program calls it once at start; from
// then on a phone runs what the policy allows, and guarded approvals need
// Face ID.
#pragma once

#include <memory>

#include "core/passkey/confirmations.h"

namespace vorlen::passkey {

// Installs the hooks with a fresh confirmation store, which it returns (the
// hooks share it; tests look into it). Challenges live in memory only, so a
// restart of the program forgets them.
std::shared_ptr<ConfirmationStore> install_phone_hooks();

}  // namespace vorlen::passkey
