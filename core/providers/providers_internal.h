// Shared by the providers' own files, not by their callers.
#pragma once

#include "core/base/error.h"

namespace vorlen::providers {

// What a model call answers when its turn was stopped while it ran.
inline Error cancelled_error() { return Error("the model call was cancelled"); }

}  // namespace vorlen::providers
