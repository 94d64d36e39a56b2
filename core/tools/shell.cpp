// The shell tool; see shell.h.
#include "core/tools/shell.h"

#include <filesystem>
#include <system_error>

#include "core/allow/allow.h"
#include "core/base/text.h"
#include "core/platform/process.h"
#include "core/sandbox/workspace.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/terminal/terminal.h"
#include "core/tools/tools_internal.h"

namespace vorlen::tools {

namespace fs = std::filesystem;

WorkingFolder working_folder(const fs::path& workspace, std::string_view cwd,
                             const std::vector<allow::Rule>& rules,
                             const allow::FolderLimits& limits) {
  WorkingFolder w;
  w.folder = sandbox::resolve_tool_path(workspace, cwd);
  auto checked = sandbox::workspace_path(workspace, w.folder.string());
  if (auto* inside = std::get_if<fs::path>(&checked)) {
    w.folder = *inside;
    return w;
  }
  w.outside = std::get<sandbox::Outside>(checked).reason;
  std::error_code ec;
  if (!fs::is_directory(w.folder, ec)) {
    w.reach = WorkingFolder::Reach::missing;
  } else if (allow::folder_granted(w.folder, rules, limits)) {
    w.reach = WorkingFolder::Reach::allowed;
  } else {
    w.reach = WorkingFolder::Reach::ask;
  }
  return w;
}

std::string folder_ask(const fs::path& folder, std::string_view command) {
  return "work in " + folder.string() + " and run `" + std::string(command) + "`";
}

bool stopped_with_turn(const Error& e) {
  const ChildStopped* stopped = e.find<ChildStopped>();
  return stopped != nullptr && stopped->why == ChildStopped::Why::cancelled;
}

Result<ToolOutput> run_and_record(CoreState& core, std::uint64_t line,
                                  const sandbox::ShellRun& run) {
  auto out = sandbox::run_shell(run);
  if (!out) {
    if (!stopped_with_turn(out.error())) {
      terminal::terminal_finish(core, line, std::nullopt, std::nullopt, out.error().render());
    }
    return std::move(out).error();
  }
  terminal::terminal_finish(core, line, out->stdout_text + out->stderr_text, out->code,
                            std::nullopt);
  ToolOutput result;
  result.content = sandbox::command_report(*out);
  result.is_error = out->code != 0;
  return result;
}

Result<ToolOutput> shell_tool(const ToolContext& ctx, std::string_view command,
                              const std::optional<std::string>& cwd,
                              std::chrono::milliseconds limit,
                              std::chrono::milliseconds approval_wait) {
  CoreState& core = *ctx.core;
  const db::Agent& agent = ctx.agent;
  fs::path workspace = VORLEN_TRY(sandbox::workspace_of(core, agent));
  allow::FolderLimits limits = allow::folder_limits(core);
  std::vector<allow::Rule> rules = allow::agent_grants(core, agent.id);

  fs::path folder = workspace;
  if (cwd && !cwd->empty()) {
    if (cwd->find('\0') != std::string::npos) {
      return tool_error("a folder can't hold a NUL character");
    }
    WorkingFolder w = working_folder(workspace, *cwd, rules, limits);
    if (w.reach == WorkingFolder::Reach::missing) {
      return tool_error("there's no folder at " + w.folder.string());
    }
    if (w.reach == WorkingFolder::Reach::ask) {
      std::string shown = w.folder.string();
      std::string ask = folder_ask(w.folder, command);
      Json detail = Json::object();
      detail["tool"] = "shell";
      detail["command"] = std::string(command);
      detail["cwd"] = shown;
      detail["reason"] = "runs in " + shown + ", outside its workspace";
      auto offer = allow::offer_always_folder("list_files", w.folder, limits);
      detail["always"] = offer ? allow::always_json(*offer) : Json(nullptr);
      return await_approval(ctx, detail, ask, ask, approval_wait);
    }
    folder = w.folder;
  }

  sandbox::ShellRun run;
  run.command = std::string(command);
  run.cwd = folder;
  run.workspace = workspace;
  run.data_root = core.paths.root;
  run.mode = current_settings(core).sandbox_mode;
  run.limit = limit;
  run.cancel = &ctx.cancel;
  const std::string activity = "$ " + clip_chars(command, 40);

  if (run.mode == "off") {
    detail::set_agent_state(core, agent.id, AgentState::working, activity);
    std::uint64_t line = terminal::terminal_start(core, agent.id, agent.slug, "agent", command);
    return run_and_record(core, line, run);
  }
  allow::CommandScope scope{workspace, folder};
  if (allow::command_granted(rules, command, kCommandReason, scope)) {
    detail::set_agent_state(core, agent.id, AgentState::working, activity);
    std::uint64_t line = terminal::terminal_start(core, agent.id, agent.slug, "allowed", command);
    run.beyond_sandbox = true;
    return run_and_record(core, line, run);
  }

  std::uint64_t line = terminal::terminal_start(core, agent.id, agent.slug, "agent", command);
  terminal::terminal_finish(core, line, std::nullopt, std::nullopt,
                            "asks the human: " + std::string(kCommandReason));
  auto offer = allow::offer_always_programs(command, kCommandReason, scope);
  Json detail = Json::object();
  detail["tool"] = "shell";
  detail["command"] = std::string(command);
  detail["reason"] = std::string(kCommandReason);
  // The approval runs the command where the agent asked, not in the
  // workspace; the folder is judged again then.
  if (folder != workspace) detail["cwd"] = folder.string();
  detail["always"] = offer ? allow::always_json(*offer) : Json(nullptr);
  return await_approval(ctx, detail, command, command, approval_wait);
}

}  // namespace vorlen::tools
