// The rehearsal script: every row of every slug's table, the rules for
// finding the request text and the latest tool result, and the whole
// demonstration played through from the human's request to the post.
#include "core/providers/rehearsal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "core/providers/catalog.h"
#include "tests/base/temp_desktop.h"

using namespace vorlen;
using namespace vorlen::providers;

namespace {

using Messages = std::vector<ProviderMessage>;

ProviderMessage user_text(std::string t) { return {"user", {Block::Text{std::move(t)}}}; }
ProviderMessage assistant_text(std::string t) { return {"assistant", {Block::Text{std::move(t)}}}; }

// One tool call and its result, as the turn engine stores them.
Messages tool_round(std::string name, std::string content,
                    std::optional<std::string> peer = std::nullopt) {
  return {{"assistant", {Block::ToolUse{"c1", name, Json::object()}}},
          {"user", {Block::ToolResult{"c1", name, std::move(content), false, std::move(peer)}}}};
}

// A shell call with its command and how it came back.
Messages shell_round(const std::string& command, std::string content, bool is_error = false) {
  return {{"assistant", {Block::ToolUse{"c1", "shell", Json{{"command", command}}}}},
          {"user", {Block::ToolResult{"c1", "shell", std::move(content), is_error, std::nullopt}}}};
}

// An ask delivered to `peer` that came back as a failure.
Messages failed(std::string name, std::string content, std::optional<std::string> peer) {
  return {{"assistant", {Block::ToolUse{"c1", name, Json::object()}}},
          {"user", {Block::ToolResult{"c1", name, std::move(content), true, std::move(peer)}}}};
}

// An ask refused before delivery: nobody of that name lives here.
Messages missing(const std::string& slug) {
  return {{"assistant", {Block::ToolUse{"c1", "ask", Json::object()}}},
          {"user",
           {Block::ToolResult{"c1", "ask", "no agent called " + slug + ". Neighbours: none yet",
                              true, std::nullopt}}}};
}

Messages operator+(Messages a, const Messages& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What one reply block must be: a text, or a tool call with its label.
struct Want {
  std::string text;
  std::string label, tool;
  Json input;
};
Want say(std::string t) { return {std::move(t), "", "", nullptr}; }
Want use(std::string label, std::string tool, Json input) {
  return {"", std::move(label), std::move(tool), std::move(input)};
}

void expect_reply(const std::vector<Block>& got, const std::vector<Want>& want,
                  const std::string& row) {
  ASSERT_EQ(got.size(), want.size()) << row;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].tool.empty()) {
      const auto* t = got[i].as<Block::Text>();
      ASSERT_TRUE(t) << row << ": block " << i << " is " << got[i].tag();
      EXPECT_EQ(t->text, want[i].text) << row;
      continue;
    }
    const auto* u = got[i].as<Block::ToolUse>();
    ASSERT_TRUE(u) << row << ": block " << i << " is " << got[i].tag();
    EXPECT_EQ(u->name, want[i].tool) << row;
    EXPECT_EQ(u->input, want[i].input) << row;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(u->id, m, std::regex("rh_" + want[i].label + "_([0-9]{1,5})")))
        << row << ": " << u->id;
    EXPECT_LT(std::stoul(m[1]), 100000u) << row;
  }
}

std::string bullets(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "- " : "\n- ") + i;
  return out;
}

const std::string kM8Tail =
    ". I can't answer that yet: no AI is connected, so I'm a scripted stand-in. Connect the "
    "Claude, "
    "ChatGPT or Gemini plan you already have (SETTINGS \u2192 Accounts \u2192 Set up and sign in), "
    "or add "
    "an API key there, and I'll answer for real. Until then, try \"Write a 200-word post about the "
    "Bevy engine\" to watch the village work.";

struct Row {
  std::string name;
  std::string slug;
  Messages messages;
  std::vector<Want> want;
};

void run_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    ModelRequest req;
    req.agent = r.slug;
    req.model = "rehearsal";
    req.messages = r.messages;
    expect_reply(rehearsal_reply(req), r.want, r.name);
  }
}

TEST(RehearsalScript, MayorRows) {
  const Messages fair = {user_text("[from the human] Write an announcement for the Lantern Fair")};
  const Messages bevy = {user_text(
      "[from the human] Write a 300-word post about the Bevy engine\n(dunmir: $4.20 left today)")};
  const std::string long_text(500, 'x');
  run_rows({
      {"M1",
       "mayor",
       fair + tool_round("ask", "TYPEWRITER asked you: playful or formal?", "typewriter"),
       {say(
           "@typewriter has one question for you first (it's in Petitions, and on your phone). The "
           "announcement follows your answer.")}},
      {"M2",
       "mayor",
       bevy + tool_round("ask", "Bevy engine: small engine\n\nBody.", "typewriter"),
       {say("Here is your post, drafted by @typewriter from @news-watcher's notes (the facts are "
            "filed in the library):\n\nBevy engine: small engine\n\nBody.")}},
      {"M3",
       "mayor",
       bevy + tool_round("ask", "- fact one\n- fact two", "news-watcher"),
       {use("ask", "ask",
            {{"to", "typewriter"},
             {"question",
              "Write a 300-word post about Bevy engine. Facts:\n- fact one\n- fact two"}})}},
      {"M4 another tool",
       "mayor",
       bevy + tool_round("library_search", long_text),
       {say("Done. " + std::string(400, 'x') + " \u2026")}},
      {"M4 ask without peer", "mayor", bevy + tool_round("ask", "short"), {say("Done. short")}},
      {"M4 ask from someone else",
       "mayor",
       bevy + tool_round("ask", "hi", "gardener"),
       {say("Done. hi")}},
      // An errand that failed is told as a failure, never passed on or
      // handed over as the work.
      {"failed errand to the news-watcher",
       "mayor",
       bevy + failed("ask",
                     "@news-watcher could not answer: this agent's cottage hasn't been placed in "
                     "the village yet; place it first",
                     "news-watcher"),
       {say("The errand failed: @news-watcher could not answer: this agent's cottage hasn't been "
            "placed in the village yet; place it first")}},
      {"failed errand to the typewriter",
       "mayor",
       bevy + failed("ask", "@typewriter took too long", "typewriter"),
       {say("The errand failed: @typewriter took too long")}},
      {"refused ask",
       "mayor",
       bevy + failed("ask", "that is you", std::nullopt),
       {say("The errand failed: that is you")}},
      {"failed tool",
       "mayor",
       bevy + failed("library_search", long_text, std::nullopt),
       {say("The library_search call failed: " + std::string(400, 'x') + " \u2026")}},
      // The Mayor alone: the ask finds nobody of that name.
      {"no neighbour, a writing errand",
       "mayor",
       bevy + missing("news-watcher"),
       {say(
           "There's no @news-watcher or @typewriter in this dunmir yet, so I wrote it myself:\n\n" +
           compose_post("Write a 300-word post about the Bevy engine", "Bevy engine",
                        facts_for("Bevy engine")))}},
      {"no neighbour, an address to read",
       "mayor",
       Messages{user_text("[from the human] Summarise https://example.org/x")} +
           missing("news-watcher"),
       {say("Noted: \"Summarise https://example.org/x\"" + kM8Tail)}},
      {"no neighbour, an announcement",
       "mayor",
       fair + missing("typewriter"),
       {say("Noted: \"Write an announcement for the Lantern Fair\"" + kM8Tail)}},
      {"M5",
       "mayor",
       fair,
       {say("I'll ask @typewriter to draft it."),
        use("ask", "ask",
            {{"to", "typewriter"},
             {"question",
              "Please write a short announcement: Write an announcement for the Lantern Fair"}})}},
      {"M6",
       "mayor",
       {user_text("[from the human] Write a 200-word post about the Bevy engine")},
       {say("I'll have @news-watcher gather facts on Bevy engine, then @typewriter will write it."),
        use("ask", "ask",
            {{"to", "news-watcher"},
             {"question",
              "Gather 5-7 key facts about Bevy engine for a short post. File them in the "
              "library and send me the list."}})}},
      {"M6 skipping M5 once the petition is answered",
       "mayor",
       {user_text("Draft the announcement; the human answers your petition")},
       {say("I'll have @news-watcher gather facts on Draft the announcement; the human answers "
            "your "
            "petition, then @typewriter will write it."),
        use("ask", "ask",
            {{"to", "news-watcher"},
             {"question",
              "Gather 5-7 key facts about Draft the announcement; the human answers your "
              "petition for a short post. File them in the library and send me the list."}})}},
      {"M7 address",
       "mayor",
       {user_text("Summarise https://example.org/x")},
       {use("ask", "ask",
            {{"to", "news-watcher"},
             {"question", "Please read and summarise: Summarise https://example.org/x"}})}},
      {"M7 news",
       "mayor",
       {user_text("Any NEWS today?")},
       {use("ask", "ask",
            {{"to", "news-watcher"}, {"question", "Please read and summarise: Any NEWS today?"}})}},
      {"M8",
       "mayor",
       {user_text("[from the human] hello there")},
       {say("Noted: \"hello there\"" + kM8Tail)}},
      {"M8 without any user text", "mayor", {}, {say("Noted: \"\"" + kM8Tail)}},
      {"M8 with a file, which is not quoted back",
       "mayor",
       {user_text("[from the human] what is on this list?\n\n[Attached text: list.txt]\n"
                  "Shopping list about the harbour\n[End of list.txt]")},
       {say("Noted: \"what is on this list?\"" + kM8Tail)}},
  });
}

TEST(RehearsalScript, OnlyTheLastUserMessageCarriesTheResult) {
  run_rows({
      // a new question after earlier tool results: no result
      {"new question",
       "mayor",
       Messages{user_text("Write a post about tea")} + tool_round("ask", "done", "typewriter") +
           Messages{assistant_text("Here it is"), user_text("thanks, hello")},
       {say("Noted: \"thanks, hello\"" + kM8Tail)}},
      // a result without a name never counts; the text is the newest user text
      {"unnamed result",
       "mayor",
       Messages{user_text("hello")} + tool_round("", "whatever"),
       {say("Noted: \"hello\"" + kM8Tail)}},
      // the slug compare is exact
      {"capital slug",
       "Mayor",
       {user_text("hello")},
       {say("(rehearsal) MAYOR received: \"hello\". Give me a real model in the Inspector to do "
            "actual work.")}},
  });
}

TEST(RehearsalScript, NewsWatcherRows) {
  const Messages q = {user_text(
      "Gather 5-7 key facts about Bevy engine for a short post. File them in the library and send "
      "me the list.")};
  const auto facts = facts_for("Bevy engine");
  run_rows({
      {"N1",
       "news-watcher",
       q + tool_round("library_search", "# Facts: Bevy engine\n- one"),
       {use("read", "bookkeeper", {{"question", "Key facts about Bevy engine"}})}},
      {"N2",
       "news-watcher",
       q + tool_round("library_search", ""),
       {use("file", "library_file",
            {{"title", "Facts: Bevy engine"},
             {"body", bullets(facts)},
             {"tags", "bevy engine, facts"}})}},
      {"N3",
       "news-watcher",
       q + tool_round("library_file", "Filed as note 3."),
       {say(bullets(facts))}},
      {"N4",
       "news-watcher",
       q + tool_round("bookkeeper", "  - first\nno dash here\n- third"),
       {say("  - first\n- third")}},
      {"N4 without bullets",
       "news-watcher",
       q + tool_round("bookkeeper", "Nothing filed."),
       {say("Nothing filed.")}},
      {"N5", "news-watcher", q + tool_round("web_fetch", "page text"), {say("page text")}},
      {"N6", "news-watcher", q, {use("search", "library_search", {{"query", "Bevy engine"}})}},
  });
}

TEST(RehearsalScript, TypewriterRows) {
  const std::string ask =
      "Please write a short announcement: Write an announcement for the Lantern Fair";
  const Messages asked = Messages{user_text(ask)} + tool_round("petition", "Petition #4 filed.");
  const std::string formal =
      "Announcing the Lantern Fair\n\nWe're pleased to announce the Lantern Fair, available from "
      "today. Thank you to everyone who helped bring it together. Details are on our website, and "
      "we'd be glad to hear what you think.\n\nWith thanks.";
  const std::string playful =
      "The Lantern Fair is here!\n\nLanterns on, kettles warm: the Lantern Fair has arrived, and "
      "it "
      "was worth the wait. Come by this week, bring a friend, and tell us your favourite. We'll "
      "keep "
      "a seat by the window for you.\n\nSee you soon.";
  const std::string post_request =
      "Write a 150-word post about Bevy engine. Facts:\n- A one.\n- B two.";
  // The copy to the Desktop asked for, and how its shell call came back.
  const Messages desktop{user_text("Save it to my desktop")};
  const std::string approved =
      "The human approved petition #2 and ran `cp drafts/post.md ~/Desktop/vorlen-post.md` "
      "outside the sandbox.\n";
  // The Desktop the user-dirs file names, with a quote and a space in its
  // name; the copy's command names it in single quotes.
  test_support::TempDesktop home("it's my Desk");
  const std::string target = home.home().string() + "/it's my Desk/vorlen-post.md";
  const std::string quoted = "'" + home.home().string() + "/it'\\''s my Desk/vorlen-post.md'";
  const std::string copy = "test ! -e " + quoted + " && cp drafts/post.md " + quoted;
  const std::string approved_copy =
      "The human approved petition #2 and ran `" + copy + "` outside the sandbox.\n";
  const std::string already = "There's already a file at " + target +
                              ", so I left it as it is. Ask me again and I'll copy the draft "
                              "under a new name.";
  const std::string tea_request =
      "Write a 120-word post about tea. Facts:\n- save it to the desktop";
  run_rows({
      {"T1, the petition still waits",
       "typewriter",
       Messages{user_text("Save it to my desktop")} +
           failed("shell", "Held: petition #2 (cp drafts/post.md) is still waiting for the human.",
                  std::nullopt),
       {say("The sandbox stopped me at your Desktop, so I've asked you for permission. Approve the "
            "petition and I'll put the draft there.")}},
      {"T1, denied",
       "typewriter",
       desktop + failed("shell", "The human denied petition #2 (`cp`). Find another way or stop.",
                        std::nullopt),
       {say("You said no, so the draft stays in my workspace.")}},
      {"T1, approved and copied",
       "typewriter",
       desktop + tool_round("shell", approved + "exit 0"),
       {say("Done: the draft is on your Desktop as vorlen-post.md.")}},
      {"T1, run at once and copied",
       "typewriter",
       desktop + tool_round("shell", "exit 0\n"),
       {say("Done: the draft is on your Desktop as vorlen-post.md.")}},
      {"T1, approved and failed",
       "typewriter",
       desktop +
           tool_round("shell", approved + "exit 1\n[stderr]\ncp: cannot stat 'drafts/post.md'"),
       {say("The copy to your Desktop didn't work:\n\nexit 1\n[stderr]\ncp: cannot stat "
            "'drafts/post.md'")}},
      {"T1, approved with a reason and failed",
       "typewriter",
       desktop + tool_round("shell",
                            "The human approved petition #2 and ran `cp` outside the "
                            "sandbox. Reason: go\nexit 10\n"),
       {say("The copy to your Desktop didn't work:\n\nexit 10")}},
      {"T1, approved but nothing ran",
       "typewriter",
       desktop + tool_round("shell", approved + "failed: there's no folder at /gone"),
       {say("The copy to your Desktop didn't work:\n\nfailed: there's no folder at /gone")}},
      {"T1, its own copy approved and copied",
       "typewriter",
       desktop + shell_round(copy, approved_copy + "exit 0"),
       {say("Done: the draft is at " + target + ".")}},
      {"T1, its own copy run at once",
       "typewriter",
       desktop + shell_round(copy, "exit 0\n"),
       {say("Done: the draft is at " + target + ".")}},
      // A file took the name between the ask and the approval: nothing was
      // written over it.
      {"T1, a file took the name before the approval",
       "typewriter",
       desktop + shell_round(copy, approved_copy + "exit 1"),
       {say(already)}},
      {"T1, a file took the name before a run at once",
       "typewriter",
       desktop + shell_round(copy, "exit 1", true),
       {say(already)}},
      {"T1, its own copy approved and failed",
       "typewriter",
       desktop + shell_round(copy, approved_copy +
                                       "exit 1\n[stderr]\ncp: cannot stat 'drafts/post.md': No "
                                       "such file or directory"),
       {say("The copy to your Desktop didn't work:\n\nexit 1\n[stderr]\ncp: cannot stat "
            "'drafts/post.md': No such file or directory")}},
      {"T1, the run failed",
       "typewriter",
       desktop + failed("shell", "the command passed its time limit", std::nullopt),
       {say("The copy to your Desktop didn't work:\n\nthe command passed its time limit")}},
      {"T2",
       "typewriter",
       asked,
       {say("I've asked you whether it should sound playful or formal. I'll write it as soon as "
            "you answer.")}},
      {"T3",
       "typewriter",
       Messages{user_text(post_request)} + tool_round("notes_write", "Noted."),
       {say(compose_post(post_request, "Bevy engine", {"A one.", "B two."}))}},
      {"T3 once the note and the draft are kept",
       "typewriter",
       Messages{user_text(post_request),
                {"assistant",
                 {Block::ToolUse{"c1", "notes_write", Json::object()},
                  Block::ToolUse{"c2", "write_file", Json::object()}}},
                {"user",
                 {Block::ToolResult{"c1", "notes_write", "Noted.", false, std::nullopt},
                  Block::ToolResult{"c2", "write_file", "Wrote 900 bytes to drafts/post.md", false,
                                    std::nullopt}}}},
       {say(compose_post(post_request, "Bevy engine", {"A one.", "B two."}))}},
      {"T4 before T7",
       "typewriter",
       {user_text(ask)},
       {use("ask-tone", "petition",
            {{"kind", "question"},
             {"text", "Should the announcement for the Lantern Fair sound playful or formal?"}})}},
      {"T5 formal",
       "typewriter",
       asked +
           Messages{assistant_text("I asked."),
                    user_text(
                        "The human answers your petition #4 (playful or formal?): FORMAL, please")},
       {say(formal)}},
      {"T5 playful",
       "typewriter",
       asked + Messages{assistant_text("I asked."),
                        user_text("The human answers your petition #4 (formal?): playful")},
       {say(playful)}},
      {"T5 without a closing bracket",
       "typewriter",
       asked + Messages{user_text("The human answers your petition: make it Formal")},
       {say(formal)}},
      {"T5 without an announcement",
       "typewriter",
       {user_text("The human answers your petition (tone?): playful")},
       {say("The news is here!\n\nLanterns on, kettles warm: the news has arrived, and it was "
            "worth the "
            "wait. Come by this week, bring a friend, and tell us your favourite. We'll keep a "
            "seat by "
            "the window for you.\n\nSee you soon.")}},
      {"T6",
       "typewriter",
       {user_text("Please PUT the draft on my Desktop")},
       {say("I'll copy the draft to your Desktop."), use("copy", "shell", {{"command", copy}})}},
      {"T7, desktop only after Facts:",
       "typewriter",
       {user_text(tea_request)},
       {use("notes", "notes_write",
            {{"body", "Drafting a 120-word post on tea."}, {"mode", "append"}}),
        use("draft", "write_file",
            {{"path", "drafts/post.md"},
             {"content", compose_post(tea_request, "tea", {"save it to the desktop"}) + "\n"}})}},
      {"T8",
       "typewriter",
       {user_text("hi")},
       {say("(rehearsal) TYPEWRITER here. Ask me to write something, e.g. \"write a 150-word note "
            "about hi\".")}},
  });
}

// The copy's file on the Desktop: the first name nothing there holds, so a
// second run never writes over the first copy; the typewriter then says
// where it went. Without a user-dirs file the Desktop is the home folder.
TEST(RehearsalScript, TheCopyToTheDesktopTakesAFreeName) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::string desktop;                    // the Desktop's folder in the home folder
    std::vector<std::string> files, links;  // already there; links point nowhere
    bool user_dirs;                         // a user-dirs file names the Desktop
    std::string want;                       // the file the copy writes, from the home folder
  };
  const std::vector<Case> cases = {
      {"an empty Desktop", "Desktop", {}, {}, true, "Desktop/vorlen-post.md"},
      {"an earlier copy", "Desktop", {"vorlen-post.md"}, {}, true, "Desktop/vorlen-post-2.md"},
      {"two earlier copies and a link to nowhere",
       "Desktop",
       {"vorlen-post.md", "vorlen-post-3.md"},
       {"vorlen-post-2.md"},
       true,
       "Desktop/vorlen-post-4.md"},
      {"a Desktop named with a quote",
       "Bureau d'\u00e9t\u00e9",
       {},
       {},
       true,
       "Bureau d'\u00e9t\u00e9/vorlen-post.md"},
      {"no user-dirs file", "Desktop", {"vorlen-post.md"}, {}, false, "vorlen-post-2.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDesktop home(c.desktop);
    for (const std::string& f : c.files) std::ofstream(home.desktop() / f) << "mine\n";
    for (const std::string& l : c.links)
      fs::create_symlink(home.home() / "gone", home.desktop() / l);
    if (!c.user_dirs) {
      fs::remove(home.home() / ".config" / "user-dirs.dirs");
      for (const std::string& f : c.files) std::ofstream(home.home() / f) << "mine\n";
    }
    ModelRequest req;
    req.agent = "typewriter";
    req.model = "rehearsal";
    req.messages = {user_text("Save it to my desktop")};
    std::vector<Block> reply = rehearsal_reply(req);
    ASSERT_EQ(reply.size(), 2u);
    const auto* copy = reply[1].as<Block::ToolUse>();
    ASSERT_TRUE(copy);
    const std::string command = copy->input.at("command").get<std::string>();
    const std::string target = (home.home() / c.want).string();
    std::string quoted = "'";
    for (char ch : target) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    EXPECT_EQ(command, "test ! -e " + quoted + " && cp drafts/post.md " + quoted);

    // The same call, approved and run: the typewriter names that file.
    req.messages = Messages{user_text("Save it to my desktop"),
                            {"assistant", reply},
                            {"user",
                             {Block::ToolResult{copy->id, "shell",
                                                "The human approved petition #3 and ran `" +
                                                    command + "` outside the sandbox.\nexit 0",
                                                false, std::nullopt}}}};
    expect_reply(rehearsal_reply(req), {say("Done: the draft is at " + target + ".")}, c.name);
  }
}

TEST(RehearsalScript, NewsmakerAndEveryoneElse) {
  run_rows({
      {"NM1 one fact",
       "newsmaker",
       {user_text("Post these. Facts:\n- one")},
       {say("Three posts for the board:\n\n1. one\n2. one\n3. one")}},
      {"NM1 two facts",
       "newsmaker",
       {user_text("Facts:\n- one\n- two")},
       {say("Three posts for the board:\n\n1. one\n2. two\n3. one")}},
      {"NM1 canned facts",
       "newsmaker",
       {user_text("Posts about tea")},
       {say("Three posts for the board:\n\n1. tea is the subject the human asked about.\n2. The "
            "rehearsal model has no real knowledge; connect a provider for real research.\n3. "
            "News-watcher would normally fetch pages you give it and summarise them here.")}},
      {"D1 newsmaker",
       "newsmaker",
       Messages{user_text("x")} + tool_round("web_search", "found"),
       {say("found")}},
      {"D1",
       "gardener",
       Messages{user_text("x")} + tool_round("web_search", std::string(700, 'y')),
       {say(std::string(600, 'y') + " \u2026")}},
      {"D2",
       "gardener",
       {user_text("[from the human] " + std::string(205, 'z'))},
       {say("(rehearsal) GARDENER received: \"" + std::string(200, 'z') +
            " \u2026\". Give me a real model in the Inspector to do actual work.")}},
      {"D2 empty",
       "stall-keeper",
       {},
       {say("(rehearsal) STALL-KEEPER received: \"\". Give me a real model in the Inspector to do "
            "actual work.")}},
  });
}

// Answers a tool call the way the tool executor would for the demonstration.
std::string run_demo_tool(const Block::ToolUse& call) {
  if (call.name == "library_search") return "";  // an empty library: no hits
  if (call.name == "library_file") return "Filed as note 1.";
  if (call.name == "notes_write") return "Noted.";
  if (call.name == "write_file") return "Wrote 1000 bytes to drafts/post.md";
  return "ok";
}

// Plays one agent's turn to its end: each tool call is answered and the
// answer comes back in the next request; the final text is the answer.
// `made`, given, gets every tool call of every agent in the order made.
std::string play_turn(const std::string& slug, Messages& conv, int& calls,
                      const std::set<std::string>& living = {"mayor", "news-watcher", "typewriter"},
                      std::vector<Block::ToolUse>* made = nullptr) {
  for (int step = 0; step < 6; ++step) {
    ModelRequest req;
    req.agent = slug;
    req.model = "rehearsal";
    req.messages = conv;
    std::vector<Block> reply = rehearsal_reply(req);
    ++calls;
    conv.push_back({"assistant", reply});
    std::vector<Block> results;
    for (const Block& b : reply) {
      if (const auto* u = b.as<Block::ToolUse>()) {
        if (made) made->push_back(*u);
        std::optional<std::string> peer;
        std::string content = run_demo_tool(*u);
        bool refused = false;
        if (u->name == "ask") {
          // The other agent's whole turn answers the ask; nobody answers
          // for an agent that doesn't live here.
          std::string to = u->input.at("to").get<std::string>();
          if (living.contains(to)) {
            Messages theirs = {user_text(u->input.at("question").get<std::string>())};
            content = play_turn(to, theirs, calls, living, made);
            peer = to;
          } else {
            content = "no agent called " + to + ". Neighbours: none yet";
            refused = true;
          }
        }
        results.push_back(Block::ToolResult{u->id, u->name, content, refused, peer});
      }
    }
    if (results.empty()) return reply.back().as<Block::Text>()->text;
    conv.push_back({"user", results});
  }
  ADD_FAILURE() << slug << " never finished its turn";
  return "";
}

TEST(RehearsalScript, TheDemonstrationRunsFromRequestToPost) {
  Messages mayor = {user_text("[from the human] Write a 200-word post about the Bevy engine")};
  int calls = 0;
  std::vector<Block::ToolUse> made;
  std::string answer =
      play_turn("mayor", mayor, calls, {"mayor", "news-watcher", "typewriter"}, &made);
  const std::string lead =
      "Here is your post, drafted by @typewriter from @news-watcher's notes (the facts are filed "
      "in "
      "the library):\n\n";
  ASSERT_TRUE(answer.starts_with(lead)) << answer;
  const std::string post = compose_post(
      "Write a 200-word post about Bevy engine. Facts:\n" + bullets(facts_for("Bevy engine")),
      "Bevy engine", facts_for("Bevy engine"));
  EXPECT_EQ(answer.substr(lead.size()), post);
  // mayor M6, news-watcher N6 N2 N3, mayor M3, typewriter T7 T3, mayor M2
  EXPECT_EQ(calls, 8);
  // The typewriter kept the very post it handed over as its draft, which a
  // copy to the Desktop copies later.
  std::vector<Json> drafts;
  for (const Block::ToolUse& u : made) {
    if (u.name == "write_file") drafts.push_back(u.input);
  }
  EXPECT_EQ(drafts, (std::vector<Json>{{{"path", "drafts/post.md"}, {"content", post + "\n"}}}));
}

// A first settlement founded without starters: the Mayor alone. The errand
// its own invitation suggests still ends with the post.
TEST(RehearsalScript, TheSuggestedErrandEndsWithThePostWithTheMayorAlone) {
  Messages mayor = {user_text(
      "[from the human] Write a 200-word post about the Bevy engine\n(dunmir: $5.00 left today)")};
  int calls = 0;
  std::string answer = play_turn("mayor", mayor, calls, {"mayor"});
  const std::string lead =
      "There's no @news-watcher or @typewriter in this dunmir yet, so I wrote it myself:\n\n";
  ASSERT_TRUE(answer.starts_with(lead)) << answer;
  std::string post = answer.substr(lead.size());
  EXPECT_TRUE(post.starts_with("Bevy engine: small engine, big ideas\n\n")) << post;
  EXPECT_EQ(post, compose_post("Write a 200-word post about the Bevy engine", "Bevy engine",
                               facts_for("Bevy engine")));
  // mayor M6, then the Mayor's own post
  EXPECT_EQ(calls, 2);
}

}  // namespace
