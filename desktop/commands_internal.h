// Small helpers the desktop commands share: the texts of a missing or
// mistyped argument, and the lookup of one argument.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.h"

namespace vorlen::desktop {

inline std::string missing_arg(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}

inline std::string wrong_type(std::string_view command, std::string_view key,
                              std::string_view want) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: expected " + std::string(want);
}

// The argument named `key`, or null when it is absent (or `args` is no map).
inline const Json* arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace vorlen::desktop
