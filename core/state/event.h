// One notice on the core state's broadcast channel: a JSON object tagged by
// "type" (agent_state, stream, chat, spend, ...). The writers of each kind
// build the object with "type" as its first key; the event pump and the phone
// connections send it on as it stands.
#pragma once

#include <string>

#include "core/base/json.h"

namespace vorlen {

struct Event {
  OrderedJson json;  // an object whose first key is "type"

  std::string type() const {
    auto it = json.find("type");
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
};

}  // namespace vorlen
