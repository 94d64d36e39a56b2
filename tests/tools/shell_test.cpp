// The shell tool: runs at once with the sandbox off or under program rules,
// asks the human otherwise, and what the transcript and the agent see; the
// working folder inside and outside the workspace.
#include "core/tools/shell.h"

#include <gtest/gtest.h>

#include "core/agents/states.h"
#include "core/db/petitions.h"
#include "core/terminal/terminal.h"
#include "tests/sandbox/sandbox_test_util.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {

void PrintTo(const ToolOutput& o, std::ostream* os);

namespace {

namespace fs = std::filesystem;
using sandbox::testing_support::read_bytes;
using testing_support::ScribeFixture;

class Shell : public ScribeFixture {
 protected:
  Result<ToolOutput> shell(const std::string& command, std::optional<std::string> cwd = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::vector<std::int64_t> chain;
    ToolContext ctx{state(), agent_, chain, CancelToken()};
    return shell_tool(ctx, command, cwd, limit, std::chrono::milliseconds(100));
  }
  void set_mode(const std::string& mode) {
    std::unique_lock lock(core().settings_lock);
    auto s = std::make_shared<Settings>(*core().settings);
    s->sandbox_mode = mode;
    core().settings = s;
  }
  void allow_program(const std::string& program) {
    auto project = agents::agent_project(core(), scribe_);
    ASSERT_TRUE(project.ok());
    exec("INSERT INTO grants(project_id, kind, value, boot, created_at) VALUES(?,?,?,?,?)",
         {*project, "program", program, core().boot_id, "2026"});
  }
  TermLine last_line() { return terminal::terminal_lines(core()).back(); }
  db::Petition last_petition() { return db::open_petitions(*core().lock_db())->back(); }
  std::string held(const db::Petition& p) {
    return "Held: petition #" + std::to_string(p.id) + " (" + p.ask +
           ") is still waiting for the human. Carry on with something else or end your turn; "
           "their answer will arrive as a new message.";
  }
};

TEST_F(Shell, SandboxOffRunsAtOnce) {
  set_mode("off");
  struct Case {
    std::string command;
    ToolOutput out;
    std::string transcript;
    int code;
  };
  const Case cases[] = {
      {"printf hi; printf oops >&2", tool_text("exit 0\nhi\n[stderr]\noops"), "hioops", 0},
      {"echo bad; exit 1", tool_error("exit 1\nbad"), "bad\n", 1},
      {"printf '  \\n'", tool_text("exit 0"), "  \n", 0},
      {"pwd", tool_text("exit 0\n" + ws_.string()), ws_.string() + "\n", 0},
  };
  for (const Case& c : cases) {
    auto out = shell(c.command);
    ASSERT_TRUE(out.ok()) << out.error().render();
    EXPECT_EQ(*out, c.out) << c.command;
    TermLine line = last_line();
    EXPECT_EQ(line.by, "agent");
    EXPECT_EQ(line.command, c.command);
    EXPECT_EQ(line.output, c.transcript);
    EXPECT_EQ(line.code, c.code);
    EXPECT_FALSE(line.note.has_value());
  }
  EXPECT_TRUE(db::open_petitions(*core().lock_db())->empty());
}

TEST_F(Shell, RestrictedAsksForEveryCommand) {
  for (std::string command : {"ls", "", "rm -rf x", "echo $(whoami)"}) {
    auto out = shell(command);
    ASSERT_TRUE(out.ok()) << out.error().render();
    db::Petition p = last_petition();
    EXPECT_EQ(p.ask, command);
    EXPECT_EQ(*out, tool_error(held(p)));
    EXPECT_EQ(p.detail["tool"], "shell");
    EXPECT_EQ(p.detail["command"], command);
    EXPECT_EQ(p.detail["reason"], "runs a command, and on Linux every command asks first");
    EXPECT_FALSE(p.detail.contains("cwd"));
    TermLine line = last_line();
    EXPECT_EQ(line.by, "agent");
    EXPECT_FALSE(line.output.has_value());
    EXPECT_FALSE(line.code.has_value());
    EXPECT_EQ(line.note, "asks the human: runs a command, and on Linux every command asks first");
  }
  auto petitions = *db::open_petitions(*core().lock_db());
  EXPECT_EQ(json_text(petitions[0].detail["always"]),
            R"({"kind":"programs","label":"Always allow ls","value":["ls"]})");
  for (std::size_t i = 1; i < petitions.size(); ++i) {
    EXPECT_EQ(petitions[i].detail["always"], nullptr) << petitions[i].ask;
  }
}

TEST_F(Shell, ProgramRulesRunBeyondTheSandbox) {
  allow_program("printf");
  allow_program("rm");
  fs::path outside = core().paths.root / "beyond.txt";
  auto out = shell("printf made > " + outside.string());
  ASSERT_TRUE(out.ok());
  // A redirection out of the workspace is not covered by the rule.
  EXPECT_TRUE(out->content.starts_with("Held:")) << out->content;
  EXPECT_FALSE(fs::exists(outside));

  auto inside = shell("printf made > made.txt");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, tool_text("exit 0"));
  EXPECT_EQ(read_bytes(ws_ / "made.txt"), "made");
  EXPECT_EQ(last_line().by, "allowed");

  // Still asked: a risky program, a substitution, a program without a rule.
  for (std::string command : {"rm made.txt", "printf $(id)", "printf a | wc -c"}) {
    auto asked = shell(command);
    ASSERT_TRUE(asked.ok());
    EXPECT_TRUE(asked->content.starts_with("Held:")) << command;
  }
  EXPECT_TRUE(fs::exists(ws_ / "made.txt"));
}

TEST_F(Shell, WorkingFolders) {
  set_mode("off");
  fs::create_directories(ws_ / "sub");
  fs::path outside = core().paths.root / "elsewhere";
  fs::create_directories(outside);

  auto sub = shell("pwd", "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(*sub, tool_text("exit 0\n" + (ws_ / "sub").string()));

  auto missing_inside = shell("pwd", "nope");
  ASSERT_FALSE(missing_inside.ok());
  std::string start_error =
      "couldn't start bash in " + (ws_ / "nope").string() + ": No such file or directory";
  EXPECT_EQ(missing_inside.error().render(), start_error);
  EXPECT_EQ(last_line().note, start_error);
  EXPECT_FALSE(last_line().code.has_value());

  std::size_t lines = terminal::terminal_lines(core()).size();
  auto missing_outside = shell("pwd", "/vorlen-no-such-folder");
  ASSERT_TRUE(missing_outside.ok());
  EXPECT_EQ(*missing_outside, tool_error("there's no folder at /vorlen-no-such-folder"));
  EXPECT_EQ(terminal::terminal_lines(core()).size(), lines) << "nothing recorded";

  // Outside the workspace asks even with the sandbox off.
  auto asked = shell("ls", outside.string());
  ASSERT_TRUE(asked.ok());
  db::Petition p = last_petition();
  EXPECT_EQ(p.ask, "work in " + outside.string() + " and run `ls`");
  EXPECT_EQ(*asked, tool_error(held(p)));
  EXPECT_EQ(p.detail["cwd"], outside.string());
  EXPECT_EQ(p.detail["reason"], "runs in " + outside.string() + ", outside its workspace");
  EXPECT_EQ(terminal::terminal_lines(core()).size(), lines);

  // Through the executor a folder of spaces is the workspace.
  auto spaces = run(scribe_, "shell", {{"command", "pwd"}, {"cwd", "   "}});
  ASSERT_TRUE(spaces.ok());
  EXPECT_EQ(*spaces, tool_text("exit 0\n" + ws_.string()));
}

// A command that needs approval names the folder it is to run in, so that
// the approval runs it there; the workspace itself goes unnamed.
TEST_F(Shell, ACommandPetitionNamesItsFolder) {
  fs::create_directories(ws_ / "sub");
  struct Case {
    std::optional<std::string> cwd;
    std::optional<std::string> named;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {".", std::nullopt},
      {ws_.string(), std::nullopt},
      {"sub", (ws_ / "sub").string()},
      {"sub/../sub/", (ws_ / "sub").string()},
      {"not/yet", (ws_ / "not" / "yet").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("(none)"));
    auto out = shell("ls", c.cwd);
    ASSERT_TRUE(out.ok()) << out.error().render();
    db::Petition p = last_petition();
    EXPECT_EQ(p.ask, "ls");
    if (c.named) {
      EXPECT_EQ(p.detail["cwd"], *c.named);
    } else {
      EXPECT_FALSE(p.detail.contains("cwd"));
    }
  }
}

TEST_F(Shell, TimeLimitFailsTheCall) {
  set_mode("off");
  auto out = shell("sleep 30", std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().render(), "the command was still running after 300 ms and was stopped");
  TermLine line = last_line();
  EXPECT_EQ(line.note, "the command was still running after 300 ms and was stopped");
  EXPECT_FALSE(line.output.has_value());
  EXPECT_FALSE(line.code.has_value());
}

TEST_F(Shell, AStoppedTurnKillsTheCommandAndLeavesTheLine) {
  set_mode("off");
  std::vector<std::int64_t> chain;
  CancelToken cancel;
  ToolContext ctx{state(), agent_, chain, cancel};
  // The command's own child goes with it: the whole process group ends.
  const std::string seconds = sandbox::testing_support::unique_sleep_seconds();
  std::thread stopper([&] {
    for (int i = 0; i < 3000 && !fs::exists(ws_ / "started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel.cancel();
  });
  auto out = shell_tool(ctx, "sleep " + seconds + " & touch started; sleep " + seconds + "; wait",
                        std::nullopt);
  stopper.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(fs::exists(ws_ / "started"));
  EXPECT_TRUE(sandbox::testing_support::no_process_with_arg(seconds));
  TermLine line = last_line();
  EXPECT_FALSE(line.output.has_value());
  EXPECT_FALSE(line.code.has_value());
  EXPECT_FALSE(line.note.has_value());
}

}  // namespace
}  // namespace vorlen::tools
