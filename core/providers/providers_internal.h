// Shared by the providers' own files, not by their callers.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace vorlen::providers {

// What a model call answers when its turn was stopped while it ran.
inline Error cancelled_error() { return Error("the model call was cancelled"); }

// Why a streamed reply that stopped before its closing event failed: the
// connection went before the server said the reply was complete, so what
// came may be any part of it.
inline constexpr std::string_view kCutOff = "the reply was cut off before it ended";

}  // namespace vorlen::providers
