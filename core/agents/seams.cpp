// The installed services; see seams.h.
#include "core/agents/seams.h"

#include <mutex>

namespace vorlen::agents {

namespace {

struct Installed {
  std::mutex m;
  ToolServices tools;
  VillageServices village;
  CodingCliRunner coding;
  ModelCaller model;
  ChatServices chat;
};

Installed& installed() {
  static Installed i;
  return i;
}

template <class T>
void put(T& slot, T value) {
  std::lock_guard<std::mutex> l(installed().m);
  slot = std::move(value);
}

template <class T>
T get(const T& slot) {
  std::lock_guard<std::mutex> l(installed().m);
  return slot;
}

}  // namespace

void set_tool_services(ToolServices s) { put(installed().tools, std::move(s)); }
ToolServices tool_services() { return get(installed().tools); }
void set_village_services(VillageServices s) { put(installed().village, std::move(s)); }
VillageServices village_services() { return get(installed().village); }
void set_coding_cli_runner(CodingCliRunner r) { put(installed().coding, std::move(r)); }
CodingCliRunner coding_cli_runner() { return get(installed().coding); }
void set_model_caller(ModelCaller c) { put(installed().model, std::move(c)); }
ModelCaller model_caller() { return get(installed().model); }
void set_chat_services(ChatServices s) { put(installed().chat, std::move(s)); }
ChatServices chat_services() { return get(installed().chat); }

}  // namespace vorlen::agents
