// The installed services; see seams.h.
#include "core/agents/seams.h"

#include "core/base/registered.h"

namespace vorlen::agents {

namespace {

constinit Registered<ToolServices> tools;
constinit Registered<VillageServices> village;
constinit Registered<CodingCliRunner> coding;
constinit Registered<ModelCaller> model;
constinit Registered<ChatServices> chat;

}  // namespace

void set_tool_services(ToolServices s) { tools.set(std::move(s)); }
ToolServices tool_services() { return tools.get(); }
void set_village_services(VillageServices s) { village.set(std::move(s)); }
VillageServices village_services() { return village.get(); }
void set_coding_cli_runner(CodingCliRunner r) { coding.set(std::move(r)); }
CodingCliRunner coding_cli_runner() { return coding.get(); }
void set_model_caller(ModelCaller c) { model.set(std::move(c)); }
ModelCaller model_caller() { return model.get(); }
void set_chat_services(ChatServices s) { chat.set(std::move(s)); }
ChatServices chat_services() { return chat.get(); }

}  // namespace vorlen::agents
