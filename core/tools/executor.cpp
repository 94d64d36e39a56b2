// The tool executor (executor.h): the catalogue check, the argument readers
// and the choice of the body by the tool's exact name.
//
// The executor keeps no state between calls and sends no event of its own;
// the bodies send theirs.
#include "core/tools/executor.h"

#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/state/state.h"
#include "core/tools/bodies.h"
#include "core/tools/catalog.h"
#include "core/tools/connector_tools.h"
#include "core/tools/files.h"
#include "core/tools/hire.h"
#include "core/tools/marks.h"
#include "core/tools/shell.h"
#include "core/tools/tools_internal.h"
#include "core/tools/web.h"

namespace vorlen::tools {

namespace {

constexpr std::string_view kTemporaryRefusal =
    "this is a temporary chat: nothing from it is kept, so nothing can be filed or noted";

using Body = std::function<Result<ToolOutput>(const ToolContext& ctx, std::string_view name,
                                              const Json& input)>;

// Keeps what outlives the chat, so a temporary chat may not use it.
Body keeps_beyond_chat(Body body) {
  return [body = std::move(body)](const ToolContext& ctx, std::string_view name,
                                  const Json& input) -> Result<ToolOutput> {
    if (detail::chat_is_temporary(*ctx.core, ctx.agent.id)) {
      return tool_error(std::string(kTemporaryRefusal));
    }
    return body(ctx, name, input);
  };
}

// The web tools of a turn that has read outside data are held for the human.
Body behind_read_gate(std::string_view key, Body body) {
  return [key, body = std::move(body)](const ToolContext& ctx, std::string_view name,
                                       const Json& input) -> Result<ToolOutput> {
    if (turn_read_mark(*ctx.core, ctx.agent.id)) {
      return hold_web_after_read(*ctx.core, ctx.agent, name, str_arg(input, key));
    }
    return body(ctx, name, input);
  };
}

const std::map<std::string, Body, std::less<>>& bodies() {
  using namespace detail;
  static const std::map<std::string, Body, std::less<>> table = [] {
    std::map<std::string, Body, std::less<>> t;
    t["ask"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_ask(ctx, str_arg(in, "to"), str_arg(in, "question"), opt_str_arg(in, "model"));
    };
    t["send"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_send(ctx, str_arg(in, "to"), str_arg(in, "message"), opt_str_arg(in, "model"));
    };
    t["library_file"] = keeps_beyond_chat([](const ToolContext& ctx, std::string_view,
                                             const Json& in) {
      return tool_library_file(ctx, str_arg(in, "title"), str_arg(in, "body"), str_arg(in, "tags"));
    });
    t["library_search"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_library_search(ctx, str_arg(in, "query"));
    };
    t["library_read"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_library_read(ctx, int_arg(in, "id"));
    };
    t["bookkeeper"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_bookkeeper(ctx, str_arg(in, "question"));
    };
    t["notes_write"] =
        keeps_beyond_chat([](const ToolContext& ctx, std::string_view, const Json& in) {
          return tool_notes_write(ctx, str_arg(in, "mode") == "append", str_arg(in, "body"));
        });
    t["petition"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_petition(ctx, str_arg(in, "kind"), str_arg(in, "text"));
    };
    t["plan_construction"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_plan_construction(ctx, str_arg(in, "kind"), str_arg(in, "what"),
                                    str_arg(in, "why"), str_arg(in, "role"), str_arg(in, "prompt"));
    };
    t["suggest_merge"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_suggest_merge(ctx, str_arg(in, "keep"), str_arg(in, "absorb"),
                                str_arg(in, "reason"));
    };
    t["build"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_build(ctx, str_arg(in, "kind"));
    };
    t["hire_agent"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_hire_agent(*ctx.core, ctx.agent, str_arg(in, "name"), str_arg(in, "role"),
                             str_arg(in, "prompt"), str_arg(in, "model"));
    };
    t["shell"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return shell_tool(ctx, str_arg(in, "command"), opt_str_arg(in, "cwd"));
    };
    for (const char* name : {"read_file", "write_file", "edit_file", "list_files"}) {
      t[name] = [](const ToolContext& ctx, std::string_view name, const Json& in) {
        return file_tool(ctx, name, in);
      };
    }
    t["connector_read"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_connector_read(ctx, str_arg(in, "connector"), str_arg(in, "path"),
                                 value_arg(in, "body"));
    };
    t["connector_write"] = [](const ToolContext& ctx, std::string_view, const Json& in) {
      return tool_connector_write(ctx, str_arg(in, "connector"), str_arg(in, "action"),
                                  value_arg(in, "params"));
    };
    t["web_search"] =
        behind_read_gate("query", [](const ToolContext& ctx, std::string_view, const Json& in) {
          return web_search(ctx, str_arg(in, "query"));
        });
    t["web_fetch"] =
        behind_read_gate("url", [](const ToolContext& ctx, std::string_view, const Json& in) {
          return web_fetch(ctx, str_arg(in, "url"));
        });
    return t;
  }();
  return table;
}

}  // namespace

ToolOutput tool_text(std::string text) { return ToolOutput{std::move(text), std::nullopt, false}; }
ToolOutput tool_error(std::string text) { return ToolOutput{std::move(text), std::nullopt, true}; }

Result<ToolOutput> run_tool(const std::shared_ptr<CoreState>& core, const db::Agent& agent,
                            std::string_view name, const Json& input,
                            const std::vector<std::int64_t>& chain, const CancelToken& cancel) {
  if (!catalogue_has(agent, name)) {
    return tool_error("you do not have the " + echo_text(name) + " tool");
  }
  const auto& table = bodies();
  auto it = table.find(name);
  if (it == table.end()) return tool_error("unknown tool " + echo_text(name));
  ToolContext ctx{core, agent, chain, cancel};
  return it->second(ctx, name, input);
}

std::string str_arg(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> opt_str_arg(const Json& input, std::string_view key) {
  std::string text(trim(str_arg(input, key)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::int64_t int_arg(const Json& input, std::string_view key) {
  if (!input.is_object()) return 0;
  auto it = input.find(key);
  if (it == input.end()) return 0;
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

Json value_arg(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end()) return nullptr;
  return *it;
}

std::optional<std::string> existing_folder(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::is_directory(*path, ec)) return path;
  return std::nullopt;
}

}  // namespace vorlen::tools
