// JSON written in a test as text, for cases that read better as JSON than
// as nested initialisers.
#pragma once

#include <string_view>

#include "core/base/json.h"

namespace vorlen::test_support {

inline Json j(std::string_view text) { return Json::parse(text); }

}  // namespace vorlen::test_support
