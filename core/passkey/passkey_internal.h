// Shared by the passkey component's own files, not by its callers.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::passkey {

// A refusal or a malformed input, as the error its reader returns.
inline Error fail(std::string_view text) { return Error(std::string(text)); }

}  // namespace vorlen::passkey
