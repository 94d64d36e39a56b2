// The rehearsal script's text operations: cleaning, subjects, word targets,
// the canned facts and the typewriter's post at its word targets.
#include <gtest/gtest.h>

#include "core/base/unicode.h"
#include "core/providers/rehearsal.h"

using namespace vorlen;
using namespace vorlen::providers;

namespace {

std::size_t words(std::string_view s) { return split_white_space(s).size(); }

TEST(RehearsalTexts, CleanRequestText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[from the human] What is up?\n(dunmir: $1.20 left of $5 today)", "What is up?"},
      {"(dunmir: x)\r\n[from the human] hi\r\n", "hi"},
      {"  a]b  ", "a]b"},                          // a "]" but no "] ": only trimmed
      {"Hello [tag] there", "Hello [tag] there"},  // the tag must open the text
      {"[x]y\n", "[x]y"},
      {"line one\n(dunmir: budget)\nline two", "line one\nline two"},
      {"", ""},
      // The files sent with the words are not the request.
      {"What is on this list?\n\n[Attached text: list.txt]\n- flour\n[End of list.txt]\n"
       "(dunmir: budget)",
       "What is on this list?"},
      {"\n\n[Attached picture: cat.jpg (attachment #3)]", ""},
      {"Two files\n\n[Attached PDF: a.pdf (attachment #1). It's a scan]\n\n[Attached text: b]\nb\n"
       "[End of b]",
       "Two files"},
      {"[from the human] Look [Attached text: x] here", "Look [Attached text: x] here"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_request_text(c.in), c.want) << c.in;
}

TEST(RehearsalTexts, TopicOf) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Write a 200-word post about the Bevy engine", "Bevy engine"},
      {"Gather 5-7 key facts about Bevy engine for a short post. File them in the library and send "
       "me the list.",
       "Bevy engine"},
      {"", "this"},
      {"Tell me about Rust! Now.", "Rust"},
      {"news", "news"},
      {"Write ABOUT the the cats and dogs", "cats"},
      {"Write about the The gardens, please", "gardens"},
      {"ÉCRIS ABOUT Œuvres?", "Œuvres"},
      {"post about   ", "this"},
      {"A note About  the weather\nand more", "weather"},
  };
  for (const auto& c : cases) EXPECT_EQ(topic_of(c.in), c.want) << c.in;
}

TEST(RehearsalTexts, AnnouncementSubject) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Please write a short announcement: Lantern Fair!",
       "Please write a short announcement: Lantern Fair"},
      {"Write an ANNOUNCEMENT FOR the spring market?", "the spring market"},
      {"An announcement about the new bakery...", "the new bakery"},
      {"announcement of  our move !?", "our move "},
      {"Tea for two.", "two"},
      {"News about our bakery", "our bakery"},
      {"", "the news"},
      {" !! ", "the news"},
  };
  for (const auto& c : cases) EXPECT_EQ(announcement_subject(c.in), c.want) << c.in;
}

TEST(RehearsalTexts, WordTarget) {
  struct Case {
    const char* in;
    std::uint64_t want;
  } cases[] = {
      {"Write a 200-word post about the Bevy engine", 200},
      {"write a 150-word note about", 150},
      {"give me 5 things", 200},
      {"3000 words please", 200},
      {"first 10, then 300", 300},  // 10 is below 20, so the next number counts
      {"a 2,000-word essay", 200},  // the comma splits it into two tokens that both fail
      {"20", 20},
      {"2000-WORD", 2000},
      {"2001", 200},
      {"99999999999999999999999 or 50", 50},  // too big for 64 bits: skipped
      {"٣٠٠ words", 200},                     // digits, but not ASCII digits
      {"x-50 and 60-word", 60},
      {"", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(word_target(c.in), c.want) << c.in;
}

TEST(RehearsalTexts, HumanRequest) {
  auto user = [](std::vector<Block> b) { return ProviderMessage{"user", std::move(b)}; };
  auto assistant = [](std::string t) { return ProviderMessage{"assistant", {Block::Text{t}}}; };
  Block result = Block::ToolResult{"t1", "ask", "- a fact", false, "news-watcher"};

  struct Case {
    std::vector<ProviderMessage> messages;
    const char* want;
  } cases[] = {
      // the newest "[from the human]" text wins over newer plain texts
      {{user({Block::Text{"[from the human] Write a 300-word post about tea\n(dunmir: $2 left)"}}),
        assistant("on it"), user({Block::Text{"a later note"}, result})},
       "Write a 300-word post about tea"},
      // without one, the newest user text, blocks last first
      {{user({Block::Text{"older"}}), user({Block::Text{"first"}, Block::Text{"[x] second"}}),
        user({result})},
       "second"},
      // assistant texts never count
      {{assistant("[from the human] not me")}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(human_request(c.messages), c.want);
}

TEST(RehearsalTexts, EngineFactsHaveTheirLengths) {
  // characters and words of each of the seven facts, in order
  const std::pair<std::size_t, std::size_t> lengths[] = {{90, 14}, {118, 19}, {96, 15}, {93, 17},
                                                         {93, 18}, {116, 21}, {95, 17}};
  auto facts = facts_for("the BEVY engine");
  ASSERT_EQ(facts.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(char_count(facts[i]), lengths[i].first) << facts[i];
    EXPECT_EQ(words(facts[i]), lengths[i].second) << facts[i];
    EXPECT_TRUE(facts[i].ends_with(".")) << facts[i];
    EXPECT_EQ(facts[i].find(". "), std::string::npos) << "one sentence: " << facts[i];
  }
  EXPECT_EQ(facts[2],
            "Bevy schedules systems to run in parallel automatically when their data access does "
            "not overlap.");
  EXPECT_EQ(facts[3],
            "Almost everything, from rendering to audio to input, is a plugin you can swap out or "
            "replace.");
  EXPECT_EQ(facts[6],
            "It is still pre-1.0 and has no official visual editor yet, so APIs still move between "
            "releases.");

  EXPECT_EQ(facts_for("Tea"),
            (std::vector<std::string>{
                "Tea is the subject the human asked about.",
                "The rehearsal model has no real knowledge; connect a provider for real research.",
                "News-watcher would normally fetch pages you give it and summarise them here.",
            }));
}

TEST(RehearsalTexts, BulletsAndRequestFacts) {
  using List = std::vector<std::string>;
  EXPECT_EQ(parse_bullets("- a\r\n  - - b \n\n-c\n"), (List{"a", "b", "-c"}));
  EXPECT_EQ(request_facts("Write. Facts:\n- one\n- two\nFacts: three", "x"), (List{"one", "two"}));
  EXPECT_EQ(request_facts("Write about tea. Facts:", "tea"), facts_for("tea"));
  EXPECT_EQ(request_facts("no facts here", "Bevy"), facts_for("Bevy"));
}

TEST(RehearsalTexts, CapitalizeFirst) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""}, {"x", "X"}, {"élan vital", "Élan vital"}, {"ßa", "SSa"}, {"Already", "Already"}};
  for (const auto& c : cases) EXPECT_EQ(capitalize_first(c.in), c.want) << c.in;
}

TEST(RehearsalTexts, ComposePostFitsItsWordTarget) {
  auto facts = facts_for("Bevy engine");
  struct Case {
    const char* request;
    std::size_t body_words;
    const char* ends_with;
    std::size_t paragraphs;
  } cases[] = {
      {"Write a 200-word post about the Bevy engine", 218,
       "If you write Rust, an evening with Bevy engine is an evening well spent.", 4},
      {"Write a 193-word post about the Bevy engine", 218, "is an evening well spent.",
       4},  // 218 = 193 + 25
      {"Write a 192-word post about the Bevy engine", 204, " what comes next.", 4},
      {"Write a 150-word post about the Bevy engine", 163, "\n\nNone of this is finished.", 4},
      {"Write a 138-word post about the Bevy engine", 163, "\n\nNone of this is finished.",
       4},  // 163 = 138 + 25
      {"Write a 100-word post about the Bevy engine", 119, "\n\nIt also goes where you go.", 3},
  };
  for (const auto& c : cases) {
    std::string post = compose_post(c.request, "Bevy engine", facts);
    const std::string title = "Bevy engine: small engine, big ideas\n\n";
    ASSERT_TRUE(post.starts_with(title)) << post;
    std::string body = post.substr(title.size());
    EXPECT_EQ(words(body), c.body_words) << c.request;
    EXPECT_TRUE(body.ends_with(c.ends_with)) << body;
    std::size_t breaks = 0;
    for (std::size_t p = body.find("\n\n"); p != std::string::npos; p = body.find("\n\n", p + 2))
      ++breaks;
    EXPECT_EQ(breaks + 1, c.paragraphs) << c.request;
    EXPECT_TRUE(
        body.starts_with("If you have been circling Bevy engine and wondering whether it is worth "
                         "an afternoon, here "
                         "is the short answer: yes. " +
                         facts[0] + " " + facts[1] + "\n\n"));
  }
}

TEST(RehearsalTexts, ComposePostWithFewFactsLeavesGaps) {
  std::string post = compose_post("Write a 2000-word post", "tea", {"One.", "Two.", "Three."});
  EXPECT_NE(post.find("That design is the quiet heart of it. Three.  The result is code"),
            std::string::npos)
      << post;
  EXPECT_NE(post.find("\n\nIt also goes where you go.  \n\n"), std::string::npos) << post;
  EXPECT_TRUE(post.starts_with("Tea: small engine, big ideas\n\n")) << post;
}

}  // namespace
