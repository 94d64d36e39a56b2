// One notice on the core state's broadcast channel: a JSON object tagged by
// "type" (agent_state, stream, chat, spend, ...). The writers of each kind
// build the object with "type" as its first key; the event pump and the phone
// connections send it on as it stands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace vorlen {

struct Event {
  OrderedJson json;  // an object whose first key is "type"

  std::string type() const {
    auto it = json.find("type");
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
};

// What the event channel may hold beyond its newest event, by
// `event_weight`. Stream events carry a reply's whole text so far, sent
// again and again while it grows; without a bound the channel's 4,096
// places would hold thousands of copies of a long reply after every
// receiver had read them. Receivers that keep up never miss an event; one
// that falls this far behind is told it missed some (and reloads).
inline constexpr std::size_t kEventBytes = 16 * 1024 * 1024;

// Roughly the bytes an event holds: its texts and keys, and a few for each
// value.
inline std::size_t event_weight(const Event& e) {
  std::size_t bytes = 0;
  std::vector<const OrderedJson*> todo{&e.json};
  while (!todo.empty()) {
    const OrderedJson* v = todo.back();
    todo.pop_back();
    bytes += 16;
    if (v->is_string()) {
      bytes += v->get_ref<const std::string&>().size();
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        bytes += it.key().size();
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const OrderedJson& item : *v) todo.push_back(&item);
    }
  }
  return bytes;
}

}  // namespace vorlen
