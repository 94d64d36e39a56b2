// What each kind of petition holds back, carried out on the human's answer,
// and the text the agent gets. See petitions.h.
#include <filesystem>
#include <system_error>

#include "core/agents/lifecycle.h"
#include "core/allow/allow.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/connectors/actions.h"
#include "core/db/vorlens.h"
#include "core/petitions/petitions_internal.h"
#include "core/platform/process.h"
#include "core/sandbox/sandbox.h"
#include "core/sandbox/workspace.h"
#include "core/state/state.h"
#include "core/terminal/terminal.h"
#include "core/tools/connector_tools.h"
#include "core/tools/files.h"
#include "core/tools/hire.h"
#include "core/tools/marks.h"
#include "core/tools/shell.h"

namespace vorlen::petitions::detail {

namespace {

namespace fs = std::filesystem;

// Appended, not `"#" + std::to_string(...)`: GCC 12 at -O2 takes that for an
// overlapping copy (-Wrestrict) where there is none.
std::string hash_id(const db::Petition& p) {
  std::string id = "#";
  id += std::to_string(p.id);
  return id;
}

// A text member of the detail; `fallback` when missing or not a text.
std::string detail_text(const db::Petition& p, std::string_view key,
                        std::string_view fallback = "") {
  if (p.detail.is_object()) {
    auto it = p.detail.find(key);
    if (it != p.detail.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::optional<std::int64_t> detail_int(const db::Petition& p, std::string_view key) {
  if (!p.detail.is_object()) return std::nullopt;
  auto it = p.detail.find(key);
  if (it == p.detail.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

Error not_available(std::string_view what) {
  return Error(std::string(what) + " is not available yet");
}

// ---- sandbox ----

// The person approves what a petition's ask shows them, which the tools
// write from the very command, folder, path, web call or connector write the
// petition holds: one whose ask says anything else (a row a file from
// elsewhere brought) runs nothing.
constexpr std::string_view kAskNotShown =
    "failed: nothing ran: the petition's ask doesn't say what it would do";

// Whether `ask` is `shown` (what the tool writes after the agent's name)
// behind a name: one word, no white space. Any word, as the agent may have
// been renamed since it filed the petition.
bool ask_shows(std::string_view ask, std::string_view shown) {
  if (ask.size() <= shown.size() || !ask.ends_with(shown)) return false;
  for (char32_t c : to_u32(ask.substr(0, ask.size() - shown.size()))) {
    if (is_white_space(c)) return false;
  }
  return true;
}

// The approved shell command: outside the sandbox (no bubblewrap, the full
// environment without the program's secrets), in the folder the call asked
// for (the detail's `cwd`, else the workspace), recorded as a line by
// "approved". The folder is judged again as a run judges it: inside the
// workspace, covered by a folder rule, or the very folder the ask showed the
// human; anything else, or no folder there, runs nothing. None when the
// waiting call was stopped while the command ran: the command's process
// group is gone with it and the stopped turn answers the call.
std::optional<std::string> run_approved_command(const Answering& a, const db::Agent& agent,
                                                const fs::path& workspace) {
  CoreState& core = *a.state;
  std::string command = detail_text(a.petition, "command");
  fs::path folder = workspace;
  std::string cwd = detail_text(a.petition, "cwd");
  const bool shown = a.petition.ask == command;
  if (cwd.empty() && !shown) return std::string(kAskNotShown);
  if (!cwd.empty()) {
    if (cwd.find('\0') != std::string::npos) return "failed: a folder can't hold a NUL character";
    tools::WorkingFolder w = tools::working_folder(
        workspace, cwd, allow::agent_grants(core, agent.id), allow::folder_limits(core));
    if (w.reach == tools::WorkingFolder::Reach::missing) {
      return "failed: there's no folder at " + w.folder.string();
    }
    if (!shown && a.petition.ask != tools::folder_ask(w.folder, command)) {
      return std::string(kAskNotShown);
    }
    if (w.reach == tools::WorkingFolder::Reach::ask &&
        a.petition.ask != tools::folder_ask(w.folder, command)) {
      return "failed: the command didn't run: " + w.outside;
    }
    folder = w.folder;
  }
  std::uint64_t line = terminal::terminal_start(core, agent.id, agent.slug, "approved", command);
  sandbox::ShellRun run;
  run.command = command;
  run.cwd = folder;
  run.workspace = workspace;
  run.mode = "off";
  run.beyond_sandbox = true;
  run.limit = a.options.shell_limit;
  run.cancel = &a.call_cancel;
  auto out = tools::run_and_record(core, line, run);
  if (!out) {
    if (tools::stopped_with_turn(out.error())) return std::nullopt;
    return "failed: " + out.error().render();
  }
  return out->content;
}

Result<Told> sandbox_action(const Answering& a) {
  const db::Petition& p = a.petition;
  if (a.action == Action::deny) {
    return Told("The human denied petition " + hash_id(p) + " (`" + p.ask + "`)." + a.note +
                " Find another way or stop.");
  }
  if (a.action == Action::reply) return Told(general_text(a));
  if (!p.agent_id) return Error("no agent");
  db::Agent agent;
  {
    auto db = a.state->lock_db();
    agent = VORLEN_TRY(db::agent_by_id(*db, *p.agent_id));
  }
  fs::path workspace = VORLEN_TRY(sandbox::workspace_of(*a.state, agent));
  std::string tool = detail_text(p, "tool");
  std::string output;
  if (tool == "shell") {
    std::optional<std::string> ran = run_approved_command(a, agent, workspace);
    if (!ran) return Told();
    output = std::move(*ran);
  } else if (tool == "read_file" || tool == "edit_file" || tool == "write_file" ||
             tool == "list_files") {
    std::string target = detail_text(p, "path");
    Json input = Json::parse(p.detail.dump());
    if (p.ask != tool + " " + target) {
      output = kAskNotShown;
    } else {
      Result<tools::ToolOutput> done =
          target.find('\0') != std::string::npos
              ? Result<tools::ToolOutput>(Error("a path can't hold a NUL character"))
              : tools::run_file_operation(*a.state, agent.id, tool, fs::path(target), target,
                                          input);
      output = done ? done->content : "failed: " + done.error().render();
    }
  } else {
    output = "approved";
  }
  return Told("The human approved petition " + hash_id(p) + " and ran `" + p.ask +
              "` outside the sandbox." + a.note + "\n" + output);
}

// ---- web_after_read ----

Result<Told> web_action(const Answering& a) {
  const db::Petition& p = a.petition;
  if (a.action != Action::approve) {
    return Told("The human kept petition " + hash_id(p) + " on the computer; nothing went out." +
                a.note + " " + (a.action == Action::reply ? a.reply : std::string()));
  }
  std::string tool = detail_text(p, "tool", "web_fetch");
  std::string value = detail_text(p, "value");
  if (!ask_shows(p.ask, tools::web_after_read_ask("", detail_text(p, "read"), tool, value))) {
    return Told("The human approved petition " + hash_id(p) + " but nothing went out." + a.note +
                "\n" + std::string(kAskNotShown));
  }
  std::string output;
  auto web_call = petition_services().web_call;
  if (!web_call) {
    output = "failed: " + not_available("the web").render();
  } else {
    std::optional<db::Agent> agent;
    if (p.agent_id) {
      auto db = a.state->lock_db();
      if (auto found = db::agent_by_id(*db, *p.agent_id)) agent = *found;
    }
    output = web_call(a.state, agent, tool, value);
  }
  return Told("The human approved petition " + hash_id(p) + " and it went out." + a.note + "\n" +
              output);
}

// ---- connector_write ----

// What the ask of a write shows after the agent's name, as the tool writes it
// for the held connector, action, request and address; none when the detail
// holds no write the tool could have filed.
std::optional<std::string> connector_write_shown(const db::Petition& p) {
  const connectors::ConnectorAction* row = connectors::find_connector_action(
      detail_text(p, "connector"), detail_text(p, "action"));
  if (!row || !p.detail.is_object()) return std::nullopt;
  auto it = p.detail.find("request");
  if (it == p.detail.end()) return std::nullopt;
  // Read as the sender reads it, so the body shows as it would go out.
  Result<WriteRequest> request = write_request_from_json(
      Json::parse(it->dump(-1, ' ', false, Json::error_handler_t::replace)));
  if (!request) return std::nullopt;
  return tools::connector_write_ask("", *row, *request, detail_text(p, "url"));
}

Result<Told> connector_action(const Answering& a) {
  const db::Petition& p = a.petition;
  if (a.action != Action::approve) {
    return Told("The human didn't approve petition " + hash_id(p) + "; nothing was sent." + a.note +
                " " + (a.action == Action::reply ? a.reply : std::string()));
  }
  WriteOutcome outcome;
  std::optional<std::string> shown = connector_write_shown(p);
  if (!shown || !ask_shows(p.ask, *shown)) {
    outcome.text = kAskNotShown;
  } else if (auto write = petition_services().connector_write) {
    outcome = write(a.state, p);
  } else {
    outcome.text = "failed: " + not_available("writing to connectors").render();
  }
  if (!outcome.sent) {
    return Told("The human approved petition " + hash_id(p) + " but it wasn't sent." + a.note +
                "\n" + outcome.text);
  }
  return Told("The human approved petition " + hash_id(p) + " and it was sent." + a.note + "\n" +
              outcome.text);
}

// ---- new_agent, merge, budget, fault ----

Result<Told> new_agent_action(const Answering& a) {
  const db::Petition& p = a.petition;
  if (a.action != Action::approve) {
    return Told("The human declined to build that cottage (petition " + hash_id(p) + ")." + a.note);
  }
  std::optional<std::string> model;
  if (p.detail.is_object()) {
    if (auto it = p.detail.find("model"); it != p.detail.end() && it->is_string()) {
      model = it->get<std::string>();
    }
  }
  std::int64_t id = VORLEN_TRY(agents::create_agent(
      *a.state, p.vorlen_id, detail_text(p, "name", "helper"), detail_text(p, "role", "A helper."),
      detail_text(p, "prompt"), model, std::nullopt));
  db::Agent agent;
  {
    auto db = a.state->lock_db();
    agent = VORLEN_TRY(db::agent_by_id(*db, id));
  }
  return Told("The human approved petition " + hash_id(p) + ": @" + agent.slug +
              " now lives in the dunmir." + a.note);
}

Result<Told> merge_action(const Answering& a) {
  const db::Petition& p = a.petition;
  if (a.action != Action::approve) {
    return Told("The human kept them apart (petition " + hash_id(p) + ")." + a.note);
  }
  auto merge = petition_services().merge_agents;
  if (!merge) return not_available("merging agents");
  auto keep = detail_int(p, "keep_id");
  auto absorb = detail_int(p, "absorb_id");
  if (!keep || !absorb) return Error("the petition doesn't say which agents to merge");
  std::string slug = VORLEN_TRY(merge(a.state, *keep, *absorb));
  return Told("The human approved petition " + hash_id(p) + ": @" + slug +
              " now does both jobs in one house." + a.note);
}

Result<Told> budget_action(const Answering& a) {
  if (a.action != Action::approve) return Told();
  PetitionServices services = petition_services();
  if (!services.budget_today || !services.raise_today || !services.daily_budget) {
    return not_available("the budget");
  }
  auto [spent, allowance] = services.budget_today(*a.state);
  double raised = budget_raise(a.reply, spent, allowance, services.daily_budget(*a.state));
  VORLEN_TRY(services.raise_today(*a.state, raised));
  return Told();
}

Result<Told> fault_action(const Answering& a) {
  // An approval sends the message again: `fault_retry`, kept when the
  // petition is settled.
  if (a.action == Action::reply) return Told(general_text(a));
  return Told();
}

}  // namespace

std::string general_text(const Answering& a) {
  const db::Petition& p = a.petition;
  std::string quoted = " (\"" + clip_chars(p.ask, 120) + "\")";
  switch (a.action) {
    case Action::approve:
      return "The human approved your petition " + hash_id(p) + quoted + "." + a.note;
    case Action::deny:
      return "The human denied your petition " + hash_id(p) + quoted + "." + a.note;
    case Action::reply: break;
  }
  return "The human answers your petition " + hash_id(p) + quoted + ": " + a.reply;
}

bool carries_out(const Answering& a) {
  if (a.action != Action::approve) return false;
  for (std::string_view acting :
       {"sandbox", "web_after_read", "connector_write", "new_agent", "merge", "budget"}) {
    if (a.petition.kind == acting) return true;
  }
  return false;
}

std::optional<InboxMessage> fault_retry(const Answering& a) {
  const db::Petition& p = a.petition;
  if (p.kind != "fault" || a.action != Action::approve) return std::nullopt;
  if (!p.agent_id || !p.detail.is_object()) return std::nullopt;
  auto message = p.detail.find("message");
  if (message == p.detail.end() || !message->is_string()) return std::nullopt;
  InboxMessage msg;
  msg.text = message->get<std::string>();
  msg.stop_epoch = a.state->stop_epoch();
  auto from = p.detail.find("from");
  if (from != p.detail.end() && from->is_string() && *from == "system") {
    msg.origin = MessageOrigin::system();
  } else if (from != p.detail.end() && from->is_object()) {
    auto id = from->find("id");
    auto slug = from->find("slug");
    if (id != from->end() && id->is_number_integer() && slug != from->end() && slug->is_string()) {
      msg.origin = MessageOrigin::agent(slug->get<std::string>(), id->get<std::int64_t>());
    }
  }
  return msg;
}

Result<Told> carry_out(const Answering& a) {
  const std::string& kind = a.petition.kind;
  if (kind == "sandbox") return sandbox_action(a);
  if (kind == "web_after_read") return web_action(a);
  if (kind == "connector_write") return connector_action(a);
  if (kind == "new_agent") return new_agent_action(a);
  if (kind == "merge") return merge_action(a);
  if (kind == "budget") return budget_action(a);
  if (kind == "fault") return fault_action(a);
  return Told(general_text(a));
}

}  // namespace vorlen::petitions::detail
