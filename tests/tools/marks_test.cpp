// The outside-read marks: how a turn's mark starts, spreads through notes,
// the library and hires, which source a turn keeps, and the web gate.
#include "core/tools/marks.h"

#include <gtest/gtest.h>

#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {
namespace {

using testing_support::ToolsFixture;

class Marks : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    v = found("Ostrivanne");
    mayor = mayor_of(v);
    reader = add_agent(v, "reader");
  }
  std::optional<std::string> turn(std::int64_t agent) { return turn_read_mark(core(), agent); }
  std::int64_t v = 0, mayor = 0, reader = 0;
};

TEST_F(Marks, ATurnStartsFromTheMessageThenTheNotes) {
  struct Case {
    std::optional<std::string> notes_label;
    std::optional<std::string> carried;
    std::optional<std::string> earlier_turn;
    std::optional<std::string> starts;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "gmail", std::nullopt},
      {"", std::nullopt, "gmail", std::nullopt},
      {"notion", std::nullopt, std::nullopt, "notion"},
      {"notion", "@mayor (slack)", "gmail", "@mayor (slack)"},
      {std::nullopt, "@mayor (slack)", std::nullopt, "@mayor (slack)"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM kv");
    if (c.notes_label) set_kv(notes_read_key(reader), *c.notes_label);
    if (c.earlier_turn) set_kv(turn_read_key(reader), *c.earlier_turn);
    ASSERT_TRUE(seed_turn_read(core(), reader, c.carried).ok());
    EXPECT_EQ(turn(reader), c.starts);
  }
}

TEST_F(Marks, TheFirstSourceWins) {
  EXPECT_FALSE(turn(reader));
  ASSERT_TRUE(mark_turn_read(core(), reader, "github").ok());
  std::int64_t note = exec(
      "INSERT INTO library(vorlen_id, title, body, tags, author, created_at) "
      "VALUES(?,'t','b','','x','2025-01-01T00:00:00+00:00')",
      {v});
  set_kv(library_read_key(note), "gmail");
  ASSERT_TRUE(carry_library_read(core(), reader, note).ok());
  ASSERT_TRUE(mark_turn_read(core(), reader, "slack").ok());
  EXPECT_EQ(turn(reader), "github");
}

TEST_F(Marks, TheMarkFollowsNotesAndTheLibrary) {
  set_kv(turn_read_key(reader), "gmail");
  ToolOutput filed =
      call(reader, "library_file", {{"title", "Inbox summary"}, {"body", "three mails"}});
  std::int64_t note = number("SELECT MAX(id) FROM library");
  EXPECT_EQ(kv(library_read_key(note)), "gmail");

  // Reading it, by search or by number, marks the reader.
  EXPECT_FALSE(turn(mayor));
  call(mayor, "library_search", {{"query", "inbox"}});
  EXPECT_EQ(turn(mayor), "library note #" + std::to_string(note) + " (gmail)");
  exec("DELETE FROM kv WHERE key=?", {turn_read_key(mayor)});
  call(mayor, "library_read", {{"id", note}});
  EXPECT_EQ(turn(mayor), "library note #" + std::to_string(note) + " (gmail)");
  exec("DELETE FROM kv WHERE key=?", {turn_read_key(mayor)});
  call(mayor, "bookkeeper", {{"question", "inbox"}});
  EXPECT_EQ(turn(mayor), "library note #" + std::to_string(note) + " (gmail)");

  // Notes: a marked write marks them; an unmarked append keeps that; an
  // unmarked replace clears it.
  call(reader, "notes_write", {{"body", "from mail"}});
  EXPECT_EQ(kv(notes_read_key(reader)), "gmail");
  set_kv(turn_read_key(reader), "");
  call(reader, "notes_write", {{"body", "more"}, {"mode", "append"}});
  EXPECT_EQ(kv(notes_read_key(reader)), "gmail");
  ASSERT_TRUE(seed_turn_read(core(), reader, std::nullopt).ok());
  EXPECT_EQ(turn(reader), "gmail");
  set_kv(turn_read_key(reader), "");
  call(reader, "notes_write", {{"body", "clean"}, {"mode", "replace"}});
  EXPECT_EQ(kv(notes_read_key(reader)), "");
  ASSERT_TRUE(seed_turn_read(core(), reader, std::nullopt).ok());
  EXPECT_FALSE(turn(reader));
  (void)filed;
}

// Notes appended to by a turn that read another source hold both: the mark
// names both, so that purging either source's copies finds them. A replace
// holds only what its turn read.
TEST_F(Marks, NotesAppendedFromAnotherSourceNameBoth) {
  struct Step {
    const char* turn_mark;
    const char* mode;
    const char* want;
  };
  const Step steps[] = {
      {"gmail", "replace", "gmail"},
      {"github", "append", "gmail and github"},
      {"gmail", "append", "gmail and github"},
      {"github", "append", "gmail and github"},
      {"", "append", "gmail and github"},
      {"slack", "replace", "slack"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.turn_mark) + " " + s.mode);
    set_kv(turn_read_key(reader), s.turn_mark);
    call(reader, "notes_write", {{"body", "more"}, {"mode", s.mode}});
    EXPECT_EQ(kv(notes_read_key(reader)), s.want);
  }
}

TEST_F(Marks, AnUnmarkedNoteCarriesNothing) {
  call(reader, "library_file", {{"title", "Plain"}, {"body", "nothing outside"}});
  std::int64_t note = number("SELECT MAX(id) FROM library");
  EXPECT_FALSE(kv(library_read_key(note)));
  call(mayor, "library_read", {{"id", note}});
  EXPECT_FALSE(turn(mayor));
}

TEST_F(Marks, AMarkedTurnsWebRequestsAreHeld) {
  set_kv(turn_read_key(reader), "gmail");
  (void)events();
  struct Case {
    std::string tool;
    Json input;
    std::string value;  // filed; empty: nothing filed
    std::string refusal;
  };
  const Case cases[] = {
      {"web_fetch", {{"url", "  http://10.0.0.1/x  "}}, "http://10.0.0.1/x", ""},
      {"web_search", {{"query", "quarterly numbers"}}, "quarterly numbers", ""},
      {"web_search", {{"query", "   "}}, "", "say what to search for"},
      {"web_fetch", Json::object(), "", "give a url"},
  };
  for (const Case& c : cases) {
    std::int64_t before = number("SELECT COUNT(*) FROM petitions");
    ToolOutput out = call(reader, c.tool, c.input);
    EXPECT_TRUE(out.is_error);
    if (c.value.empty()) {
      EXPECT_EQ(out, tool_error(c.refusal));
      EXPECT_EQ(number("SELECT COUNT(*) FROM petitions"), before);
      continue;
    }
    std::int64_t id = number("SELECT MAX(id) FROM petitions");
    EXPECT_EQ(out.content,
              "Held: this turn read from gmail, so anything going out to the web "
              "waits for the human. Petition #" +
                  std::to_string(id) +
                  " shows them exactly what would be sent; the result will arrive "
                  "as a new message. Carry on with something else or end your turn.");
    EXPECT_EQ(text("SELECT kind FROM petitions WHERE id=?", {id}), "web_after_read");
    EXPECT_EQ(text("SELECT detail FROM petitions WHERE id=?", {id}),
              json_text(Json{{"read", "gmail"}, {"tool", c.tool}, {"value", c.value}}));
    std::string verb = c.tool == "web_fetch" ? "fetch" : "search the web for";
    EXPECT_EQ(text("SELECT ask FROM petitions WHERE id=?", {id}),
              "READER read from gmail and now wants to " + verb + ": " + c.value);
    EXPECT_EQ(event_types(), std::vector<std::string>{"petitions"});
  }
}

TEST_F(Marks, TheAskShowsAClippedValueAndTheDetailKeepsItAll) {
  std::string value(2500, 'q');
  auto out = hold_web_after_read(core(), agent(reader), "web_search", value);
  ASSERT_TRUE(out.ok());
  std::int64_t id = number("SELECT MAX(id) FROM petitions");
  EXPECT_EQ(text("SELECT ask FROM petitions WHERE id=?", {id}),
            "READER read from  and now wants to search the web for: " + std::string(2000, 'q') +
                " \u2026");
  EXPECT_EQ(text("SELECT json_extract(detail, '$.value') FROM petitions WHERE id=?", {id}), value);
}

TEST_F(Marks, UnmarkedWebRequestsReachTheirBody) {
  // The fetch body itself refuses an address on this computer; nothing is
  // held for the human.
  ToolOutput out = call(reader, "web_fetch", {{"url", "http://127.0.0.1/x"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_FALSE(out.content.starts_with("Held:")) << out.content;
  EXPECT_EQ(number("SELECT COUNT(*) FROM petitions"), 0);
}

}  // namespace
}  // namespace vorlen::tools
