// The tool catalogue: which tools a record's groups give, in what order, and
// the exact schemas the models read.
#include "core/tools/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorlen::tools {
namespace {

db::Agent agent_with(std::vector<std::string> groups, bool mayor = false) {
  db::Agent a;
  a.id = 7;
  a.slug = "scout";
  a.tools = std::move(groups);
  a.is_mayor = mayor;
  return a;
}

std::vector<std::string> names(const std::vector<ToolSpec>& list) {
  std::vector<std::string> out;
  for (const ToolSpec& t : list) out.push_back(t.name);
  return out;
}

const ToolSpec& find(const std::vector<ToolSpec>& list, const std::string& name) {
  static const ToolSpec none;
  for (const ToolSpec& t : list) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return none;
}

TEST(ToolCatalogue, GroupsGiveTheirToolsInFixedOrder) {
  struct Case {
    std::vector<std::string> groups;
    std::vector<std::string> tools;
  };
  const Case cases[] = {
      {{}, {}},
      {{"Files", "web ", "net", ""}, {}},
      {{"mail"}, {"ask", "send"}},
      {{"library"}, {"library_file", "library_search", "library_read", "bookkeeper"}},
      {{"notes"}, {"notes_write"}},
      {{"shell"}, {"shell"}},
      {{"files"}, {"read_file", "write_file", "edit_file", "list_files"}},
      {{"web"}, {"web_search", "web_fetch", "connector_read", "connector_write"}},
      {{"petition"}, {"petition"}},
      {{"found"}, {"hire_agent", "plan_construction", "suggest_merge", "build"}},
      // Repeats add nothing; the agent's order never changes the catalogue's.
      {{"web", "mail", "web", "mail"},
       {"ask", "send", "web_search", "web_fetch", "connector_read", "connector_write"}},
      {{"found", "found", "notes", "shell"},
       {"notes_write", "shell", "hire_agent", "plan_construction", "suggest_merge", "build"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(tool_catalogue(agent_with(c.groups))), c.tools)
        << ::testing::PrintToString(c.groups);
  }
}

TEST(ToolCatalogue, AllEightGroupsGiveTwentyOneTools) {
  auto list = tool_catalogue(
      agent_with({"found", "petition", "web", "files", "shell", "notes", "library", "mail"}));
  EXPECT_EQ(names(list), (std::vector<std::string>{
                             "ask",          "send",       "library_file",      "library_search",
                             "library_read", "bookkeeper", "notes_write",       "shell",
                             "read_file",    "write_file", "edit_file",         "list_files",
                             "web_search",   "web_fetch",  "connector_read",    "connector_write",
                             "petition",     "hire_agent", "plan_construction", "suggest_merge",
                             "build"}));
  for (const ToolSpec& t : list) {
    EXPECT_FALSE(t.description.empty()) << t.name;
    EXPECT_EQ(t.input_schema.at("type"), "object") << t.name;
    EXPECT_TRUE(t.input_schema.at("required").is_array()) << t.name;
  }
}

TEST(ToolCatalogue, OnlyTheMayorChoosesAnErrandModel) {
  auto plain = tool_catalogue(agent_with({"mail"}));
  EXPECT_EQ(
      json_text(find(plain, "ask").input_schema),
      R"j({"properties":{"question":{"description":"what you need","type":"string"},)j"
      R"j("to":{"description":"agent name, e.g. typewriter, or dunmir/agent","type":"string"}},)j"
      R"j("required":["to","question"],"type":"object"})j");
  EXPECT_EQ(find(plain, "send").input_schema.at("properties").size(), 2u);

  auto mayor = tool_catalogue(agent_with({"mail"}, true));
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"ask", {"model", "question", "to"}}, {"send", {"message", "model", "to"}}};
  for (const auto& [name, written] : expected) {
    const Json& schema = find(mayor, name).input_schema;
    std::vector<std::string> keys;
    for (auto it = schema.at("properties").begin(); it != schema.at("properties").end(); ++it) {
      keys.push_back(it.key());
    }
    EXPECT_EQ(keys, written) << name;
    EXPECT_TRUE(schema.at("properties")
                    .at("model")
                    .at("description")
                    .get<std::string>()
                    .starts_with("optional: a cheaper model from the same provider"));
    EXPECT_EQ(schema.at("required"),
              Json::array({"to", name == std::string("ask") ? "question" : "message"}))
        << name;  // model stays optional
  }
  // A Mayor without the mail group has neither tool; nothing else changes.
  auto no_mail = tool_catalogue(agent_with({"library", "found"}, true));
  EXPECT_EQ(std::count_if(no_mail.begin(), no_mail.end(),
                          [](const ToolSpec& t) { return t.name == "ask" || t.name == "send"; }),
            0);
  EXPECT_EQ(tool_catalogue(agent_with({"library", "found"}, true)),
            tool_catalogue(agent_with({"library", "found"}, false)));
}

TEST(ToolCatalogue, SchemasOfNote) {
  auto list = tool_catalogue(agent_with({"library", "files", "notes", "petition", "found"}));
  struct Case {
    const char* tool;
    const char* schema;
  };
  const Case cases[] = {
      {"library_read",
       R"j({"properties":{"id":{"type":"integer"}},"required":["id"],"type":"object"})j"},
      {"list_files",
       R"j({"properties":{"path":{"description":"relative directory in your workspace (default .), or an absolute or ~/ path","type":"string"}},"required":[],"type":"object"})j"},
      {"notes_write",
       R"j({"properties":{"body":{"description":"text","type":"string"},"mode":{"enum":["replace","append"],"type":"string"}},"required":["body"],"type":"object"})j"},
      {"petition",
       R"j({"properties":{"kind":{"enum":["question","objection"],"type":"string"},"text":{"description":"what you need from the human","type":"string"}},"required":["kind","text"],"type":"object"})j"},
      {"edit_file",
       R"j({"properties":{"all":{"description":"replace every occurrence","type":"boolean"},"new":{"description":"what replaces it","type":"string"},"old":{"description":"the exact text to replace","type":"string"},"path":{"description":"relative path in your workspace, or an absolute or ~/ path","type":"string"}},"required":["path","old","new"],"type":"object"})j"},
      {"plan_construction",
       R"j({"properties":{"kind":{"enum":["building","cottage"],"type":"string"},"prompt":{"description":"for a cottage: its instructions","type":"string"},"role":{"description":"for a cottage: the new agent's one-line role","type":"string"},"what":{"description":"a catalog id (see the build tool), or the new agent's name","type":"string"},"why":{"description":"one sentence for the board","type":"string"}},"required":["kind","what","why"],"type":"object"})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text(find(list, c.tool).input_schema), c.schema);
}

TEST(ToolCatalogue, ReadFileIntegersCarryDescriptions) {
  auto list = tool_catalogue(agent_with({"files"}));
  const Json& props = find(list, "read_file").input_schema.at("properties");
  EXPECT_EQ(json_text(props.at("start_line")),
            R"j({"description":"first line to read (1 = the top)","type":"integer"})j");
  EXPECT_EQ(json_text(props.at("lines")),
            R"j({"description":"how many lines (default 400, at most 2000)","type":"integer"})j");
}

TEST(ToolCatalogue, BuildChoicesLeaveOutStartersAndCharters) {
  auto choices = build_choices();
  EXPECT_EQ(choices.size(), 43u);
  EXPECT_EQ(choices.front(), "quarry");
  EXPECT_EQ(choices.back(), "handcart");
  for (const char* left_out :
       {"mayors_cottage", "library", "coppice", "grain_patch", "village_charter"}) {
    EXPECT_EQ(std::count(choices.begin(), choices.end(), left_out), 0) << left_out;
  }
  auto list = tool_catalogue(agent_with({"found"}));
  const Json& kind = find(list, "build").input_schema.at("properties").at("kind");
  EXPECT_EQ(kind.at("enum").size(), 43u);
  EXPECT_FALSE(kind.contains("description"));
}

TEST(ToolCatalogue, SameAgentSameBytes) {
  db::Agent a =
      agent_with({"mail", "library", "notes", "shell", "files", "web", "petition", "found"}, true);
  std::string first, second;
  for (const ToolSpec& t : tool_catalogue(a))
    first += t.name + t.description + json_text(t.input_schema);
  for (const ToolSpec& t : tool_catalogue(a))
    second += t.name + t.description + json_text(t.input_schema);
  EXPECT_EQ(first, second);
}

TEST(ToolCatalogue, TextsNameTheShellThatRunsHere) {
  auto list = tool_catalogue(agent_with({"shell", "files"}));
  EXPECT_TRUE(
      find(list, "shell").description.starts_with("Run a bash command on this Linux computer"));
  for (const ToolSpec& t : list) {
    EXPECT_EQ(t.description.find("PowerShell"), std::string::npos) << t.name;
    EXPECT_EQ(t.description.find("this Mac"), std::string::npos) << t.name;
  }
}

TEST(ToolCatalogue, CatalogueHasMatchesExactly) {
  db::Agent a = agent_with({"mail"});
  EXPECT_TRUE(catalogue_has(a, "ask"));
  EXPECT_FALSE(catalogue_has(a, "Ask"));
  EXPECT_FALSE(catalogue_has(a, "ask "));
  EXPECT_FALSE(catalogue_has(a, "shell"));
}

}  // namespace
}  // namespace vorlen::tools
