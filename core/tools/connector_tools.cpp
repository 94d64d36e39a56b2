// The connector tools; see connector_tools.h.
#include "core/tools/connector_tools.h"

#include "core/agents/states.h"
#include "core/base/registered.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/connectors/actions.h"
#include "core/connectors/call.h"
#include "core/connectors/catalog.h"
#include "core/connectors/requests.h"
#include "core/db/connectors.h"
#include "core/tools/marks.h"
#include "core/tools/tools_internal.h"
#include "core/work/grants.h"

namespace vorlen::tools {

namespace {

constinit Registered<WriteApprover> approver;

constexpr std::string_view kProjectGrant = "the project's authorization for this service";
constexpr std::string_view kDraft = "drafts save without asking";

std::string params_text(const connectors::ConnectorAction& row) {
  std::string out;
  for (const auto& p : row.params) {
    if (!out.empty()) out += ", ";
    out += p.name + " (" + p.description + ")";
  }
  return out;
}

}  // namespace

std::string connector_write_ask(std::string_view who, const connectors::ConnectorAction& row,
                                const WriteRequest& request, std::string_view url) {
  std::string body_text;
  try {
    body_text = request.body.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    body_text.clear();
  }
  return std::string(who) + " " + row.description + " on " + row.connector + ": " + row.action +
         "\n" + request.method + " " + std::string(url) + "\n" +
         detail::clip_chars(body_text, 3000);
}

void set_write_approver(WriteApprover a) { approver.set(std::move(a)); }

Result<ToolOutput> tool_connector_read(const ToolContext& ctx, std::string_view connector,
                                       std::string_view path, const Json& body) {
  auto read = connectors::connector_read(*ctx.core, connector, path, body, ctx.cancel);
  if (read.answered) VORLEN_TRY(mark_turn_read(*ctx.core, ctx.agent.id, connector));
  return ToolOutput{std::move(read.text), std::nullopt, read.is_error};
}

Result<ToolOutput> tool_connector_write(const ToolContext& ctx, std::string_view connector,
                                        std::string_view action, const Json& params) {
  CoreState& core = *ctx.core;
  const std::string name(connector);
  std::optional<std::string> address;
  {
    auto db = core.lock_db();
    address = VORLEN_TRY(db::connector_base_url(*db, connector));
  }
  if (!address) return tool_error("no connector called " + echo_text(name));
  const connectors::ConnectorAction* row = connectors::find_connector_action(connector, action);
  if (!row) {
    auto rows = connectors::connector_actions(connector);
    std::string can;
    for (const auto* r : rows) can += (can.empty() ? "" : ", ") + r->action;
    return tool_error("no action called " + echo_text(action) + "; " +
                      (rows.empty() ? name + " has no write actions" : name + " can: " + can));
  }
  if (!connectors::connector_can_write(core.paths.root, connector)) {
    return tool_error(name +
                      " has no write access yet; ask the human to add it in Settings → Connectors");
  }
  auto request = connectors::build_write_request(*row, params);
  if (!request) {
    return tool_error(request.error().render() + ". " + name + " " + row->action +
                      " takes: " + params_text(*row));
  }
  auto url = connectors::connector_request_url(*address, request->path);
  if (!url) return tool_error(url.error().render());

  std::string ask = connector_write_ask(to_upper(ctx.agent.slug), *row, *request, *url);

  std::int64_t project = VORLEN_TRY(agents::agent_project(core, ctx.agent.id));
  std::vector<work::ProjectGrant> grants;
  {
    auto db = core.lock_db();
    grants = VORLEN_TRY(work::project_grants(*db, project, core.boot_id));
  }
  bool authorized = false;
  for (const auto& g : grants) authorized = authorized || (g.kind == "service" && g.value == name);
  bool draft = row->action.find("draft") != std::string::npos;

  Json detail = {{"action", row->action},
                 {"connector", name},
                 {"request", write_request_to_json(*request)},
                 {"url", *url}};
  std::optional<std::string_view> by;
  if (authorized) {
    by = kProjectGrant;
  } else if (draft) {
    by = kDraft;
  }
  if (by) detail["authorized_by"] = std::string(*by);
  db::Petition petition = VORLEN_TRY(detail::file_petition(core, ctx.agent.vorlen_id, ctx.agent.id,
                                                           "connector_write", ask, detail));
  if (!by) {
    return tool_error(
        "Petition #" + std::to_string(petition.id) + " asks the human to approve this " + name +
        " " + row->action +
        ". Nothing is sent until they do; the result will arrive as a new message. Carry on "
        "with something else or end your turn.");
  }
  WriteApprover approve = approver.get();
  if (approve) {
    approve(ctx.core, petition.id);
  } else {
    std::fprintf(stderr, "authorized write not sent: not available yet\n");
  }
  return tool_text("Sending this " + name + " " + row->action + " under " + std::string(*by) +
                   "; the result will arrive as a new message.");
}

}  // namespace vorlen::tools
