// The tools' registration with the turn engine (install.h).
#include "core/tools/install.h"

#include "core/agents/seams.h"
#include "core/tools/catalog.h"
#include "core/tools/executor.h"
#include "core/tools/marks.h"

namespace vorlen::tools {

void install_tools() {
  agents::ToolServices services;
  services.run_tool = run_tool;
  services.catalogue = tool_catalogue;
  services.seed_turn_read = seed_turn_read;
  services.turn_read_mark = turn_read_mark;
  services.mark_turn_read = mark_turn_read;
  agents::set_tool_services(std::move(services));
}

}  // namespace vorlen::tools
