// The terminal transcript (400 lines, 12,000 characters of output each) and
// the terminal panel's command, which always runs under the sandbox.
#include "core/terminal/terminal.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/unicode.h"
#include "core/rpc/views.h"
#include "tests/sandbox/sandbox_test_util.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::terminal {
namespace {

using tools::testing_support::ToolsFixture;

class Terminal : public ToolsFixture {
 protected:
  std::vector<Event> terminal_events() {
    std::vector<Event> out;
    for (Event& e : events()) {
      if (e.type() == "terminal") out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(Terminal, KeepsTheNewest400Lines) {
  for (int i = 1; i <= 401; ++i) {
    std::uint64_t id = terminal_start(core(), 7, "scribe", "agent", "echo " + std::to_string(i));
    EXPECT_EQ(id, static_cast<std::uint64_t>(i));
  }
  auto lines = terminal_lines(core());
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front().id, 2u);
  EXPECT_EQ(lines.front().command, "echo 2");
  EXPECT_EQ(lines.back().id, 401u);
  EXPECT_EQ(lines.back().by, "agent");
  EXPECT_EQ(lines.back().at.size(), 8u);  // "%H:%M:%S"
  EXPECT_FALSE(lines.back().output.has_value());
  EXPECT_EQ(terminal_events().size(), 401u) << "every opened line is announced";

  // The first line scrolled out: finishing it changes nothing, says nothing.
  EXPECT_FALSE(update_term_line(core().term_log, 1, "late", 0, std::nullopt).has_value());
  terminal_finish(core(), 1, "late", 0, std::nullopt);
  EXPECT_TRUE(terminal_events().empty());
}

TEST_F(Terminal, FinishingALine) {
  std::uint64_t id = terminal_start(core(), 7, "scribe", "approved", "yes");
  terminal_events();
  struct Case {
    std::optional<std::string> output;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {std::string("short"), std::string("short")},
      {std::string(12000, 'y'), std::string(12000, 'y')},
      {std::string(12001, 'y'), std::string(12000, 'y') + " \u2026"},
      {std::string(13000, 'y') + "\u00e9", std::string(12000, 'y') + " \u2026"},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> out;
    if (c.output) out = *c.output;
    terminal_finish(core(), id, out, 3, std::string("a note"));
    auto events = terminal_events();
    ASSERT_EQ(events.size(), 1u);
    const TermLine line = terminal_lines(core()).back();
    EXPECT_EQ(line.output, c.kept);
    EXPECT_EQ(line.code, 3);
    EXPECT_EQ(line.note, "a note");
    EXPECT_EQ(json_text(events[0].json["line"]), json_text(rpc::term_line_json(line)));
  }
}

TEST_F(Terminal, OutputJoinsStandardErrorOnItsOwnLine) {
  struct Case {
    sandbox::CommandOutput out;
    std::string shown;
  };
  const Case cases[] = {
      {{"one", "two", 1}, "one\ntwo"},
      {{"one\n", "two\n", 1}, "one\ntwo\n"},
      {{"", "two", 1}, "two"},
      {{"one", " \n\t", 0}, "one"},
      {{"", "", 0}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_output(c.out), c.shown) << c.out.stdout_text;
}

TEST_F(Terminal, RunRefusalsRecordNothing) {
  std::int64_t v = found("Ostrivanne");
  std::int64_t scribe = add_agent(v, "scribe");
  auto blank = terminal_run(core(), scribe, " \t\n");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().render(), "type a command");
  auto nobody = terminal_run(core(), 9999, "ls");
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().render(), "Query returned no rows");
  EXPECT_TRUE(terminal_lines(core()).empty());
  EXPECT_TRUE(terminal_events().empty());
}

TEST_F(Terminal, RunsInTheWorkspaceUnderTheSandbox) {
  SKIP_WITHOUT_SANDBOX();
  std::int64_t v = found("Ostrivanne");
  std::int64_t scribe = add_agent(v, "scribe");
  // The setting does not matter: typed commands always run sandboxed.
  {
    std::unique_lock lock(core().settings_lock);
    auto s = std::make_shared<Settings>(*core().settings);
    s->sandbox_mode = "off";
    core().settings = s;
  }
  const std::filesystem::path outside = "/etc/vorlen-terminal-probe.txt";
  struct Case {
    std::string command;
    std::string output;
    std::optional<std::int32_t> code;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"  pwd  ", (core().paths.workspaces / (std::to_string(scribe) + "-scribe")).string() + "\n",
       0, std::nullopt},
      {"printf one; printf two >&2; exit 4", "one\ntwo", 4, std::nullopt},
      {"echo x > " + outside.string(),
       "bash: line 1: " + outside.string() + ": Read-only file system\n", 1,
       std::string(sandbox::kSandboxNote)},
      {"echo 'Could not resolve host' >&2", "Could not resolve host\n", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto line = terminal_run(core(), scribe, c.command);
    ASSERT_TRUE(line.ok()) << c.command << ": " << line.error().render();
    EXPECT_EQ(line->command, std::string(trim(c.command)));
    EXPECT_EQ(line->by, "you");
    EXPECT_EQ(line->slug, "scribe");
    EXPECT_EQ(line->output, c.output) << c.command;
    EXPECT_EQ(line->code, c.code) << c.command;
    EXPECT_EQ(line->note, c.note) << c.command;
    EXPECT_EQ(terminal_events().size(), 2u) << "opened and finished";
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST_F(Terminal, ATimeOutIsInTheLineNotAnError) {
  SKIP_WITHOUT_SANDBOX();
  std::int64_t v = found("Ostrivanne");
  std::int64_t scribe = add_agent(v, "scribe");
  auto line = terminal_run(core(), scribe, "sleep 30", std::chrono::milliseconds(300));
  ASSERT_TRUE(line.ok()) << line.error().render();
  EXPECT_EQ(line->output, "");
  EXPECT_FALSE(line->code.has_value());
  EXPECT_EQ(line->note, "the command was still running after 300 ms and was stopped");
}

TEST_F(Terminal, ALineLostBeforeTheAnswer) {
  SKIP_WITHOUT_SANDBOX();
  std::int64_t v = found("Ostrivanne");
  std::int64_t scribe = add_agent(v, "scribe");
  // The command runs until the line is pushed out, however slowly a busy
  // machine pushes: it waits for the file the pusher leaves (at most 60 s).
  const std::filesystem::path pushed =
      core().paths.workspaces / (std::to_string(scribe) + "-scribe") / "pushed";
  std::thread pusher([&] {
    // Once the typed command's line is open, 400 newer lines push it out.
    while (terminal_lines(core()).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 400; ++i) terminal_start(core(), scribe, "scribe", "agent", "x");
    test_support::write_bytes(pushed, "");
  });
  auto line = terminal_run(core(), scribe,
                           "for i in $(seq 1200); do [ -e pushed ] && break; sleep 0.05; done");
  pusher.join();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().render(), "the terminal lost that line");
  EXPECT_EQ(terminal_lines(core()).front().command, "x");
}

}  // namespace
}  // namespace vorlen::terminal
