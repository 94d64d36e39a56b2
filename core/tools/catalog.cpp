// The tool catalogue's table and the list built from it for one agent.
//
// One table holds every tool with its group, description and parameters; the
// list, the executor's check and the tests all read it, so nothing is kept in
// step by hand. Texts that tell a model which shell and system it commands
// name bash and Linux, so that agents write commands that run here.
#include "core/tools/catalog.h"

#include <algorithm>
#include <array>

#include "core/rpc/snapshot_catalog.h"

namespace vorlen::tools {

namespace {

struct P {
  enum Type { text, integer, boolean, object, choice };
  std::string_view name;
  Type type = text;
  std::string_view description;  // empty: none (integers and choices may go without)
  bool required = false;
  std::span<const std::string_view> choices;  // for `choice`; empty for build's
};

struct ToolEntry {
  std::string_view group;
  std::string_view name;
  std::string_view description;
  std::vector<P> params;  // in table order; the required ones in "required" order
};

constexpr std::string_view kModeChoices[] = {"replace", "append"};
constexpr std::string_view kPetitionKinds[] = {"question", "objection"};
constexpr std::string_view kPlanKinds[] = {"building", "cottage"};

// The extra parameter of `ask` and `send` for the Mayor.
constexpr std::string_view kMayorModelDescription =
    "optional: a cheaper model from the same provider as the neighbour's own, for an errand "
    "simple enough for it (e.g. claude-haiku-5-5 for a neighbour on claude-sonnet-5-5). What it "
    "saves becomes coins for the village. Leave out for anything that needs the neighbour's full "
    "model.";

const std::vector<ToolEntry>& tool_table() {
  static const std::vector<ToolEntry> table = {
      // ask
      {"mail",
       "ask",
       "Ask another agent a question and wait for its answer. Keep it short; pass a summary, not a "
       "transcript.",
       {
           {"to", P::text, "agent name, e.g. typewriter, or dunmir/agent", true},
           {"question", P::text, "what you need", true},
       }},
      // send
      {"mail",
       "send",
       "Send another agent a one-way note. You will not get a reply.",
       {
           {"to", P::text, "agent name", true},
           {"message", P::text, "the note", true},
       }},
      // library_file
      {"library",
       "library_file",
       "File a durable note in the dunmir's shared library so others need not redo your work.",
       {
           {"title", P::text, "short title", true},
           {"body", P::text, "the note", true},
           {"tags", P::text, "comma-separated tags", false},
       }},
      // library_search
      {"library",
       "library_search",
       "Search the shared library. Returns titles and snippets only.",
       {
           {"query", P::text, "words to look for", true},
       }},
      // library_read
      {"library",
       "library_read",
       "Read one library note in full by its number.",
       {
           {"id", P::integer, {}, true},
       }},
      // bookkeeper
      {"library",
       "bookkeeper",
       "Ask the bookkeeper a factual question; it answers briefly from the library so you don't "
       "have to read it all.",
       {
           {"question", P::text, "the question", true},
       }},
      // notes_write
      {"notes",
       "notes_write",
       "Rewrite or append to your private NOTES (your working memory, shown to you at the start of "
       "each session).",
       {
           {"body", P::text, "text", true},
           {"mode", P::choice, {}, false, kModeChoices},
       }},
      // shell
      {"shell",
       "shell",
       "Run a bash command on this Linux computer: in your workspace, or with `cwd` in a project "
       "folder (absolute path). The human approves each command before it runs, unless they've "
       "allowed that program for good. Use it to build, test and run code. Commands stop after 5 "
       "minutes.",
       {
           {"command", P::text, "the command", true},
           {"cwd", P::text, "folder to run in (default: your workspace)", false},
       }},
      // read_file
      {"files",
       "read_file",
       "Read a text file: in your workspace (relative path), or anywhere on this Linux computer "
       "(absolute path, or ~/ for the human's home). Outside your workspace the human is asked "
       "first and can allow the folder for good. A short file comes whole; a long one comes as "
       "numbered lines, start_line onward (up to 400 lines, or `lines`).",
       {
           {"path", P::text, "relative path in your workspace, or an absolute or ~/ path", true},
           {"start_line", P::integer, "first line to read (1 = the top)", false},
           {"lines", P::integer, "how many lines (default 400, at most 2000)", false},
       }},
      // write_file
      {"files",
       "write_file",
       "Write a file: in your workspace (relative path), or elsewhere on this Linux computer "
       "(absolute or ~/ path) once the human approves.",
       {
           {"path", P::text, "relative path in your workspace, or an absolute or ~/ path", true},
           {"content", P::text, "file contents", true},
       }},
      // edit_file
      {"files",
       "edit_file",
       "Change part of a file: replace an exact piece of its text (`old`, copied exactly, with "
       "enough surrounding lines to be unique) with `new`. Set all=true to replace every "
       "occurrence. Same places as write_file. Use it for code rather than rewriting whole files.",
       {
           {"path", P::text, "relative path in your workspace, or an absolute or ~/ path", true},
           {"old", P::text, "the exact text to replace", true},
           {"new", P::text, "what replaces it", true},
           {"all", P::boolean, "replace every occurrence", false},
       }},
      // list_files
      {"files",
       "list_files",
       "List a folder: in your workspace (relative, default .), or anywhere on this Linux computer "
       "(absolute or ~/ path, e.g. ~/Documents) once the human approves.",
       {
           {"path", P::text,
            "relative directory in your workspace (default .), or an absolute or ~/ path", false},
       }},
      // web_search
      {"web",
       "web_search",
       "Search the web. Returns the top results: title, address and a snippet. Read a result with "
       "web_fetch.",
       {
           {"query", P::text, "what to search for", true},
       }},
      // web_fetch
      {"web",
       "web_fetch",
       "Fetch a public web page and return its text (trimmed).",
       {
           {"url", P::text, "http(s) URL", true},
       }},
      // connector_read
      {"web",
       "connector_read",
       "Read from a connector the human has set up for a service (github, gmail, google-calendar, "
       "google-drive, notion, linear, slack, jira and others). Read-only: a GET on the connector's "
       "own address, with the human's token added for you; the token is never shown to you. Give "
       "the connector's name and a path with its query, such as /repos/owner/name or "
       "/users/me/messages?q=is:unread. Notion and Linear search over POST: give a body too "
       "(notion: POST /v1/search or /v1/databases/<id>/query; linear: /graphql with {\"query\": "
       "\"{ ... }\"}, queries only). Call with path / to see an example for that connector.",
       {
           {"connector", P::text, "the connector's name", true},
           {"path", P::text, "path on that connector, starting with /", true},
           {"body", P::object, "only for Notion and Linear searches", false},
       }},
      // connector_write
      {"web",
       "connector_write",
       "Ask to write to a connector the human has set up: comment on a GitHub issue, open an "
       "issue, create or comment on a Linear issue, save a Gmail draft (never sends), add a Google "
       "Calendar event (no guests), add a Notion page, or post to Slack. Nothing is sent until the "
       "human approves it: this files a petition showing exactly what would be sent, and the "
       "result arrives as a new message. Actions: github comment {repo, number, body}, github "
       "open_issue {repo, title, body}, linear create_issue {team_id, title, description}, linear "
       "comment {issue_id, body}, gmail draft {to, subject, body}, google-calendar create_event "
       "{summary, start, end, description}, notion add_page {parent_page_id, title, body}, slack "
       "post {channel, text}.",
       {
           {"connector", P::text, "the connector's name", true},
           {"action", P::text, "one of the actions listed for that connector", true},
           {"params", P::object, "the action's parameters", true},
       }},
      // petition
      {"petition",
       "petition",
       "Bring something to the human: a question only they can answer, or an objection to an "
       "instruction. Their answer arrives later as a new message; end your turn after petitioning.",
       {
           {"kind", P::choice, {}, true, kPetitionKinds},
           {"text", P::text, "what you need from the human", true},
       }},
      // hire_agent
      {"found",
       "hire_agent",
       "Build a new specialist cottage when no neighbour can do an errand well (for example a "
       "translator, a coder or a spreadsheet tidier). Cottages are free. It's ready at once: then "
       "ask it. It gets web, files, library, notes and mail, but no shell. Don't hire for one-off "
       "small things you can do yourself.",
       {
           {"name", P::text, "short lowercase name, e.g. translator", true},
           {"role", P::text, "one-line role", true},
           {"prompt", P::text, "its instructions: what it does and how it should answer", true},
           {"model", P::text, "model id; leave empty for the village's default", false},
       }},
      // plan_construction
      {"found",
       "plan_construction",
       "Pin a plan to the Builder's board instead of building now: a building from the shop (or "
       "its next level), or a cottage for a new agent. The human approves plans; an approved plan "
       "is built as soon as the stores can pay. Use it for anything the stores can't afford yet, "
       "or that the human should weigh first.",
       {
           {"kind", P::choice, {}, true, kPlanKinds},
           {"what", P::text, "a catalog id (see the build tool), or the new agent's name", true},
           {"why", P::text, "one sentence for the board", true},
           {"role", P::text, "for a cottage: the new agent's one-line role", false},
           {"prompt", P::text, "for a cottage: its instructions", false},
       }},
      // suggest_merge
      {"found",
       "suggest_merge",
       "Suggest to the human that two agents whose work overlaps become one house (one agent doing "
       "both jobs, with both sets of tools and notes). Only the human can approve it; it never "
       "happens on its own. Use it rarely, when two agents keep handing the same kind of work back "
       "and forth.",
       {
           {"keep", P::text, "the agent that stays (its name)", true},
           {"absorb", P::text, "the agent that joins it", true},
           {"reason", P::text, "one or two sentences: why they'd work better as one", true},
       }},
      // build
      {"found",
       "build",
       "Build from the village's stores. Buildings, items, land and decorations are paid for in "
       "full from goods (coins only buy decorations that have a coin price); for a landmark, "
       "everything the stores can give goes toward it and it rises as more goes in. Eras open in "
       "order by finishing each landmark: Vorlen (quarry: stone; carpenters_bench: planks; "
       "flour_mill: flour; landmark meeting_hall, which opens trading with friends), Village "
       "(dock: fish; ropewalk: rope; henhouse: eggs and feathers; sheepfold: wool; "
       "weavers_cottage: cloth; communal_oven: bread; stonemasons_shed: cut stone; fishing_net; "
       "landmark market_square, which opens carts to other villages), Town (inn: visits; "
       "smokehouse; barrel; sail; boatyard; rowing_skiff; marsh_garden and footbridge: more plots; "
       "landmark lighthouse), Port (harbor; coastal_sailboat; pier_extension; shell_garden; "
       "festival_green; tide_observatory; landmark castle_keep), Realm (founding_boat; "
       "communal_orchard; story_pavilion; keepsake_quilt). Decorations: bench, lantern_post, "
       "grain_border, flower_wheelbarrow, stone_path, rope_fence, bunting, feather_cushions, "
       "village_banner, handcart. Build what the human would want; it fails if the era, workshop "
       "or stores aren't ready.",
       {
           {"kind", P::choice, {}, true, {}},
       }},
  };
  return table;
}

bool holds_group(const db::Agent& agent, std::string_view group) {
  return std::any_of(agent.tools.begin(), agent.tools.end(),
                     [&](const std::string& g) { return g == group; });
}

Json param_fragment(const P& p) {
  switch (p.type) {
    case P::text: return string_param(p.description);
    case P::choice: {
      Json values = Json::array();
      if (p.choices.empty()) {
        for (std::string_view id : build_choices()) values.push_back(std::string(id));
      } else {
        for (std::string_view v : p.choices) values.push_back(std::string(v));
      }
      return Json{{"enum", std::move(values)}, {"type", "string"}};
    }
    case P::integer:
    case P::boolean:
    case P::object: {
      Json f = Json::object();
      f["type"] = p.type == P::integer ? "integer" : p.type == P::boolean ? "boolean" : "object";
      if (!p.description.empty()) f["description"] = std::string(p.description);
      return f;
    }
  }
  return Json::object();
}

ToolSpec make_spec(const ToolEntry& e, bool mayor) {
  Json properties = Json::object();
  std::vector<std::string_view> required;
  for (const P& p : e.params) {
    properties[std::string(p.name)] = param_fragment(p);
    if (p.required) required.push_back(p.name);
  }
  if (mayor && (e.name == "ask" || e.name == "send")) {
    properties["model"] = string_param(kMayorModelDescription);
  }
  return ToolSpec{std::string(e.name), std::string(e.description),
                  object_schema(std::move(properties), required)};
}

}  // namespace

Json string_param(std::string_view description) {
  return Json{{"description", std::string(description)}, {"type", "string"}};
}

Json object_schema(Json properties, std::span<const std::string_view> required) {
  Json names = Json::array();
  for (std::string_view n : required) names.push_back(std::string(n));
  return Json{
      {"properties", std::move(properties)}, {"required", std::move(names)}, {"type", "object"}};
}

std::vector<std::string_view> build_choices() {
  std::vector<std::string_view> ids;
  for (const rpc::Thing& t : rpc::catalog_entries()) {
    if (t.kind != rpc::Kind::starter && t.kind != rpc::Kind::charter) ids.push_back(t.id);
  }
  return ids;
}

std::vector<ToolSpec> tool_catalogue(const db::Agent& agent) {
  std::vector<ToolSpec> list;
  // The table is in group order, so walking it once keeps the catalogue's
  // order whatever order the agent's list has.
  for (const ToolEntry& e : tool_table()) {
    if (holds_group(agent, e.group)) list.push_back(make_spec(e, agent.is_mayor));
  }
  return list;
}

bool catalogue_has(const db::Agent& agent, std::string_view name) {
  const auto& table = tool_table();
  return std::any_of(table.begin(), table.end(), [&](const ToolEntry& e) {
    return e.name == name && holds_group(agent, e.group);
  });
}

}  // namespace vorlen::tools
