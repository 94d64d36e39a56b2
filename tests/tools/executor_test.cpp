// The executor: the catalogue check, the lenient argument readers, the
// temporary-chat refusal, the bodies not written yet, and its small helpers.
#include "core/tools/executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {
namespace {

using testing_support::ToolsFixture;

class Executor : public ToolsFixture {};

TEST_F(Executor, RefusalsBeforeAnyBody) {
  std::int64_t v = found("Ostrivanne");
  std::int64_t writer = add_agent(v, "writer", {"library", "notes", "mail"});
  struct Case {
    std::string name;
    Json input;
    std::string content;
  };
  const Case cases[] = {
      {"shell", {{"command", "ls"}}, "you do not have the shell tool"},
      {"Ask", {{"to", "mayor"}, {"question", "hi"}}, "you do not have the Ask tool"},
      {"read_file", {{"path", "a.txt"}}, "you do not have the read_file tool"},
      {"", Json::object(), "you do not have the  tool"},
      {"hire_agent", {{"name", "x"}, {"role", "y"}}, "you do not have the hire_agent tool"},
      // A name a program made up comes back as one short line.
      {std::string(100'000, 'n'), Json::object(),
       "you do not have the " + std::string(80, 'n') + " \u2026 tool"},
      {"web\n\x1b[2Jsearch", Json::object(), R"(you do not have the web\n\u{1b}[2Jsearch tool)"},
  };
  for (const Case& c : cases) {
    ToolOutput out = call(writer, c.name, c.input);
    EXPECT_EQ(out, tool_error(c.content)) << c.name;
  }
  EXPECT_TRUE(event_types().empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM agents"), 2);
}

TEST_F(Executor, ConnectorToolsReadMissingArgumentsAsEmptyNames) {
  std::int64_t v = found("Ostrivanne");
  std::int64_t mayor = mayor_of(v);
  EXPECT_EQ(call(mayor, "connector_read", Json::object()),
            tool_error("no connector called ; connectors: none are set up yet"));
  EXPECT_EQ(call(mayor, "connector_write", Json::object()), tool_error("no connector called "));
}

TEST_F(Executor, TemporaryChatKeepsNothing) {
  std::int64_t v = found("Ostrivanne");
  std::int64_t mayor = mayor_of(v);
  // The agent's current chat becomes temporary.
  std::int64_t session =
      exec("INSERT INTO sessions(agent_id, started_at) VALUES(?, 'now')", {mayor});
  std::int64_t project =
      exec("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?, 'P', 'now')", {v});
  exec(
      "INSERT INTO conversations(project_id, agent_id, session_id, temporary, created_at) "
      "VALUES(?,?,?,1,'now')",
      {project, mayor, session});
  const std::string refusal =
      "this is a temporary chat: nothing from it is kept, so nothing can be filed or noted";
  EXPECT_EQ(call(mayor, "notes_write", Json::object()), tool_error(refusal));
  EXPECT_EQ(call(mayor, "notes_write", {{"body", "keep this"}, {"mode", "append"}}),
            tool_error(refusal));
  EXPECT_EQ(call(mayor, "library_file", {{"title", "t"}, {"body", "b"}}), tool_error(refusal));
  EXPECT_EQ(number("SELECT COUNT(*) FROM library"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM notes"), 0);
  // Reading still works.
  EXPECT_EQ(call(mayor, "library_search", {{"query", "anything"}}),
            tool_text("Nothing in the library on that yet."));
  EXPECT_EQ(call(mayor, "library_read", {{"id", 3}}), tool_error("no note #3"));
}

TEST_F(Executor, ABlankFolderMeansTheWorkspace) {
  std::int64_t v = found("Ostrivanne");
  std::int64_t mayor = mayor_of(v);
  db::Agent me = agent(mayor);
  std::vector<std::int64_t> chain;
  CancelToken stop;
  // The command waits for the human's approval; the petition it files shows
  // where it would run, and stopping the turn ends the wait.
  std::thread caller([&] {
    auto out = run_tool(state(), me, "shell", {{"command", "ls"}, {"cwd", "   "}}, chain, stop);
    EXPECT_FALSE(out.ok());
  });
  std::int64_t filed = 0;
  for (int i = 0; i < 500 && filed == 0; ++i) {
    filed = number("SELECT COUNT(*) FROM petitions");
    if (filed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.cancel();
  caller.join();
  ASSERT_EQ(filed, 1);
  Json detail = Json::parse(text("SELECT detail FROM petitions"));
  EXPECT_EQ(detail.at("command"), "ls");
  EXPECT_FALSE(detail.contains("cwd")) << detail.dump();
}

TEST(ToolArguments, TextsReadLeniently) {
  Json input = {{"s", "x y "},       {"n", 5},           {"null", nullptr}, {"list", {1, 2}},
                {"obj", {{"a", 1}}}, {"blank", "  \t "}, {"empty", ""}};
  struct Case {
    std::string key;
    std::string text;
    std::optional<std::string> opt;
  };
  const Case cases[] = {
      {"s", "x y ", "x y"},
      {"n", "", std::nullopt},
      {"null", "", std::nullopt},
      {"list", "", std::nullopt},
      {"obj", "", std::nullopt},
      {"missing", "", std::nullopt},
      {"blank", "  \t ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str_arg(input, c.key), c.text) << c.key;
    EXPECT_EQ(opt_str_arg(input, c.key), c.opt) << c.key;
  }
  EXPECT_EQ(str_arg(Json::array({"s"}), "s"), "");
  EXPECT_EQ(str_arg(Json("s"), "s"), "");
}

TEST(ToolArguments, IdReadsOnlyJsonIntegers) {
  struct Case {
    const char* input;
    std::int64_t id;
  };
  const Case cases[] = {
      {R"({"id": 12})", 12},
      {R"({"id": -4})", -4},
      {R"({"id": 0})", 0},
      {R"({"id": 9223372036854775807})", 9223372036854775807},
      {R"({"id": 9223372036854775808})", 0},
      {R"({"id": 18446744073709551615})", 0},
      {R"({"id": -9223372036854775808})", INT64_MIN},
      {R"({"id": "12"})", 0},
      {R"({"id": 12.0})", 0},
      {R"({"id": 1.5})", 0},
      {R"({"id": true})", 0},
      {R"({"id": null})", 0},
      {R"({})", 0},
      {R"([12])", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(int_arg(Json::parse(c.input), "id"), c.id) << c.input;
}

TEST(ToolArguments, ValuesPassUnchanged) {
  Json input = {{"params", {{"repo", "a/b"}, {"n", 3}}}, {"body", "text"}};
  EXPECT_EQ(value_arg(input, "params"), input.at("params"));
  EXPECT_EQ(value_arg(input, "body"), Json("text"));
  EXPECT_TRUE(value_arg(input, "missing").is_null());
  EXPECT_TRUE(value_arg(Json::array(), "params").is_null());
}

TEST(HideLogin, PiecesLongerThanSevenBytesAreHidden) {
  struct Case {
    std::string login;
    std::string text;
    std::string hidden;
  };
  const Case cases[] = {
      {"alice-user:secret-token-9", "user alice-user with secret-token-9 (alice-user)",
       "user [login hidden] with [login hidden] ([login hidden])"},
      // The whole login goes first, however short its parts.
      {"bob:pass123", "bob:pass123 bob pass123", "[login hidden] bob pass123"},
      {"12345678", "x12345678y", "x[login hidden]y"},
      {"1234567", "x1234567y", "x1234567y"},
      {"", "anything at all", "anything at all"},
      {"tokentokentoken", "tokentokentokentokentokentoken", "[login hidden][login hidden]"},
      {"short:longer-piece:", "short longer-piece", "short [login hidden]"},
  };
  for (const Case& c : cases) EXPECT_EQ(hide_login(c.text, c.login), c.hidden) << c.login;
}

TEST(ExistingFolder, OnlyFoldersThatExist) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tools-existing-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file.txt") << "x";
  EXPECT_EQ(existing_folder(dir.string()), dir.string());
  EXPECT_EQ(existing_folder((dir / "file.txt").string()), std::nullopt);
  EXPECT_EQ(existing_folder((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(existing_folder(std::nullopt), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorlen::tools
