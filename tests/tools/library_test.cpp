// The library, bookkeeper and notes tools: filing and its reward, search and
// read with their texts, the settlement boundary, the bookkeeper without a
// model, and notes with the marks they carry.
#include <gtest/gtest.h>

#include "core/tools/marks.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/fakes/openai_fake.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {
namespace {

using testing_support::ToolsFixture;

class Library : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    v = found("Ostrivanne");
    watcher = add_agent(v, "news-watcher");
    // A running task and turn of the agent, as the turn engine records them.
    task = exec(
        "INSERT INTO tasks(vorlen_id, agent_id, origin, status, created_at) "
        "VALUES(?,?,'human','running','2025-01-01T00:00:00+00:00')",
        {v, watcher});
    turn = exec(
        "INSERT INTO turns(task_id, agent_id, status, boot, started_at) "
        "VALUES(?,?,'running','boot','2025-01-01T00:00:00+00:00')",
        {task, watcher});
    core().running_turns.lock()->insert({watcher, RunningTurn{task, turn}});
  }
  std::int64_t file(const std::string& title, const std::string& body,
                    const std::string& tags = "") {
    return exec(
        "INSERT INTO library(vorlen_id, title, body, tags, author, created_at) "
        "VALUES(?,?,?,?,'someone','2025-01-01T00:00:00+00:00')",
        {v, title, body, tags});
  }
  std::int64_t lumber() {
    return number(
        "SELECT COALESCE((SELECT amount FROM stock WHERE vorlen_id=? AND resource='lumber'),0)",
        {v});
  }
  std::int64_t v = 0, watcher = 0, task = 0, turn = 0;
};

TEST_F(Library, FilingTheSameNoteTwiceRewardsOnce) {
  (void)events();
  ToolOutput first =
      call(watcher, "library_file",
           {{"title", "Facts: Bevy engine"}, {"body", "- one\n- two"}, {"tags", "bevy"}});
  ToolOutput second =
      call(watcher, "library_file", {{"title", "facts:  BEVY engine"}, {"body", "- one  - two"}});
  std::int64_t a = number("SELECT MIN(id) FROM library"), b = number("SELECT MAX(id) FROM library");
  EXPECT_EQ(first, tool_text("Filed as #" + std::to_string(a) + ": Facts: Bevy engine"));
  EXPECT_EQ(second, tool_text("Filed as #" + std::to_string(b) + ": facts:  BEVY engine"));
  EXPECT_NE(a, b);
  EXPECT_EQ(lumber(), 1);
  EXPECT_EQ(
      number("SELECT COUNT(*) FROM milestones WHERE turn_id=? AND label='note filed'", {turn}), 1);
  EXPECT_EQ(text("SELECT author FROM library WHERE id=?", {a}), "news-watcher");
  EXPECT_EQ(event_types(), (std::vector<std::string>{"library", "library"}));
  EXPECT_FALSE(kv(library_read_key(a)));
}

TEST_F(Library, SearchShowsOneLinePerNote) {
  std::string long_body(121, 'x');
  std::int64_t a = file("Rust notes", "first line\nsecond line");
  std::int64_t b = file("Rust long", long_body);
  ToolOutput out = call(watcher, "library_search", {{"query", "rust"}});
  ASSERT_FALSE(out.is_error);
  std::string line_a = "#" + std::to_string(a) + " Rust notes (by someone): first line second line";
  std::string line_b =
      "#" + std::to_string(b) + " Rust long (by someone): " + std::string(120, 'x') + " \u2026";
  EXPECT_NE(out.content.find(line_a), std::string::npos) << out.content;
  EXPECT_NE(out.content.find(line_b), std::string::npos) << out.content;
  EXPECT_EQ(std::count(out.content.begin(), out.content.end(), '\n'), 1);
  EXPECT_EQ(call(watcher, "library_search", {{"query", "zebra"}}),
            tool_text("Nothing in the library on that yet."));
  // Search syntax in a query is only words to look for.
  for (const char* query :
       {"rust\" OR title:*", "NEAR(rust notes)", "'; DROP TABLE library; --", "rust*", "-rust"}) {
    auto searched = run(watcher, "library_search", {{"query", query}});
    ASSERT_TRUE(searched.ok()) << query << ": " << searched.error().render();
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM library"), 2);
}

TEST_F(Library, EmptyQueryListsTheEightNewest) {
  for (int i = 0; i < 10; ++i) file("note " + std::to_string(i), "body");
  ToolOutput out = call(watcher, "library_search", Json::object());
  EXPECT_EQ(std::count(out.content.begin(), out.content.end(), '\n'), 7);
}

TEST_F(Library, ReadGivesTheWholeNoteOfThisSettlementOnly) {
  std::int64_t a = file("Facts", "all of it\nand more", "x, y");
  EXPECT_EQ(
      call(watcher, "library_read", {{"id", a}}),
      tool_text("#" + std::to_string(a) + " Facts\ntags: x, y\nby someone\n\nall of it\nand more"));
  std::int64_t elsewhere = found("Brightwater");
  std::int64_t foreign = exec(
      "INSERT INTO library(vorlen_id, title, body, tags, author, created_at) "
      "VALUES(?,'Secret','private','','them','2025-01-01T00:00:00+00:00')",
      {elsewhere});
  struct Case {
    Json input;
    std::string refusal;
  };
  const Case cases[] = {
      {{{"id", foreign}}, "no note #" + std::to_string(foreign)},
      {{{"id", std::to_string(a)}}, "no note #0"},
      {{{"id", 999}}, "no note #999"},
      {{{"id", -3}}, "no note #-3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(watcher, "library_read", c.input), tool_error(c.refusal));
}

TEST_F(Library, BookkeeperWithoutAModelQuotesTheLibrary) {
  std::int64_t a = file("Bevy facts", std::string(1600, 'b'));
  ToolOutput out = call(watcher, "bookkeeper", {{"question", "bevy"}});
  std::string notes =
      "#" + std::to_string(a) + " Bevy facts\n" + std::string(1500, 'b') + " \u2026";
  EXPECT_EQ(out, tool_text("From the library:\n" + notes));
  EXPECT_EQ(call(watcher, "bookkeeper", {{"question", "zebra"}}),
            tool_text("The bookkeeper finds nothing in the library on that."));
  EXPECT_EQ(number("SELECT COUNT(*) FROM calls"), 0);
}

TEST_F(Library, BookkeeperCutsAllNotesTogether) {
  for (int i = 0; i < 5; ++i) file("Bevy part " + std::to_string(i), std::string(500, 'a' + i));
  ToolOutput out = call(watcher, "bookkeeper", {{"question", "bevy"}});
  const std::string prefix = "From the library:\n";
  ASSERT_TRUE(out.content.starts_with(prefix));
  EXPECT_TRUE(out.content.ends_with(" \u2026"));
  EXPECT_EQ(out.content.size(), prefix.size() + 1800 + std::string(" \u2026").size());
}

TEST_F(Library, BookkeeperAsksTheSmallModel) {
  std::int64_t a = file("Bevy facts", "- ECS\n- Rust");
  // With an Anthropic key the bookkeeper's own model answers.
  fakes::AnthropicFake anthropic;
  anthropic.set_default_text("Bevy is written in Rust (#" + std::to_string(a) + ").");
  edit_settings([&](Settings& s) {
    s.anthropic.api_key = "test-key";
    s.anthropic.base_url = anthropic.base_url();
  });
  ToolOutput out = call(watcher, "bookkeeper", {{"question", "What is Bevy written in?"}});
  EXPECT_EQ(out, tool_text("Bevy is written in Rust (#" + std::to_string(a) + ")."));
  ASSERT_EQ(anthropic.requests().size(), 1u);
  Json sent = Json::parse(anthropic.requests()[0].body);
  EXPECT_EQ(sent.at("model"), "claude-haiku-5-5");
  EXPECT_EQ(sent.at("max_tokens"), 1024);
  EXPECT_NE(sent.dump().find("You are the dunmir's bookkeeper."), std::string::npos);
  EXPECT_NE(
      sent.dump().find("Library notes:\\n\\n#" + std::to_string(a) +
                       " Bevy facts\\n- ECS\\n- Rust\\n\\nQuestion: What is Bevy written in?"),
      std::string::npos)
      << sent.dump();
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_EQ(text("SELECT model FROM calls WHERE agent_id=?", {watcher}), "claude-haiku-5-5");

  // Without a key, an agent on a local model has that model answer.
  fakes::OpenAiFake local;
  local.set_default_text("From #" + std::to_string(a) + ": Rust.");
  edit_settings([&](Settings& s) {
    s.anthropic.api_key.reset();
    s.ollama.base_url = local.ollama_url();
  });
  exec("UPDATE agents SET model='ollama:qwen3:8b' WHERE id=?", {watcher});
  out = call(watcher, "bookkeeper", {{"question", "bevy"}});
  EXPECT_EQ(out, tool_text("From #" + std::to_string(a) + ": Rust."));
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(Json::parse(local.requests()[0].body).at("model"), "qwen3:8b");
  EXPECT_EQ(number("SELECT COUNT(*) FROM calls WHERE model='ollama:qwen3:8b'"), 1);
}

TEST_F(Library, ABookkeeperWhoseModelFailsFailsTheCall) {
  file("Bevy facts", "- ECS");
  fakes::AnthropicFake anthropic;
  anthropic.expect_key("another-key");
  edit_settings([&](Settings& s) {
    s.anthropic.api_key = "test-key";
    s.anthropic.base_url = anthropic.base_url();
  });
  auto out = run(watcher, "bookkeeper", {{"question", "bevy"}});
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(number("SELECT COUNT(*) FROM calls"), 0);
}

TEST_F(Library, NotesReplaceAndAppend) {
  struct Step {
    Json input;
    std::string notes;
  };
  const Step steps[] = {
      {{{"body", "first"}, {"mode", "append"}}, "first"},
      {{{"body", "second"}, {"mode", "append"}}, "first\nsecond"},
      {{{"body", "fresh"}, {"mode", "Append"}}, "fresh"},
      {{{"body", "again"}, {"mode", "append"}}, "fresh\nagain"},
      {{{"body", "whole"}}, "whole"},
      {{{"body", ""}, {"mode", "replace"}}, ""},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(call(watcher, "notes_write", s.input), tool_text("Notes saved."));
    EXPECT_EQ(text("SELECT body FROM notes WHERE agent_id=?", {watcher}), s.notes);
  }
}

}  // namespace
}  // namespace vorlen::tools
