// The rehearsal errand across agents, offline and end to end through the
// turn engine: the human asks the Mayor for a post, the Mayor has the
// news-watcher gather facts (filed in the library for one lumber), the
// typewriter writes the post, and the Mayor answers with it; the person then
// has the typewriter copy its draft to the (temporary) Desktop. Then errands
// on scripted models that end badly: two that ask each other, and one whose
// answering agent is removed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "core/agents/lifecycle.h"
#include "core/agents/routing.h"
#include "core/agents/seams.h"
#include "core/agents/worker.h"
#include "core/db/petitions.h"
#include "core/petitions/install.h"
#include "core/petitions/petitions.h"
#include "core/providers/providers.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/tools/connector_tools.h"
#include "core/tools/install.h"
#include "core/tools/marks.h"
#include "core/vorlen/seed.h"
#include "tests/base/temp_desktop.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {
namespace {

using testing_support::ToolsFixture;

class OfflineErrand : public ToolsFixture {
 protected:
  void SetUp() override {
    ::setenv("VORLEN_STARTERS", "1", 1);
    ::setenv("VORLEN_STARTER_MODEL", "rehearsal", 1);
    ToolsFixture::SetUp();
    providers::set_rehearsal_pacing({std::chrono::milliseconds(0), nullptr});
    agents::install_turn_engine(core());
    install_tools();
    seed::StarterSources sources;
    sources.probe_limit = std::chrono::milliseconds(1);
    Status seeded = seed::seed_first_vorlen(core(), sources);
    ASSERT_TRUE(seeded.ok()) << seeded.error().render();
    Status started = agents::start_agent_workers(core());
    ASSERT_TRUE(started.ok()) << started.error().render();
  }
  void TearDown() override {
    ToolsFixture::TearDown();
    ::unsetenv("VORLEN_STARTERS");
    ::unsetenv("VORLEN_STARTER_MODEL");
  }
  // Sends the request to the Mayor and waits for the Mayor's answer that
  // begins with `answer`.
  bool run_errand(EventReceiver& rx, std::int64_t mayor, std::vector<Event>* seen = nullptr,
                  const std::string& answer = "Here is your post") {
    auto routed =
        agents::say(core(), std::nullopt, "Write a 200-word post about the Bevy engine", {});
    EXPECT_TRUE(routed.ok()) << routed.error().render();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = rx.recv_until(deadline);
      if (!got) {
        if (got.lagged()) continue;
        return false;
      }
      Event e = got.take();
      bool done = false;
      if (e.type() == "chat" && e.json.at("agent_id") == mayor) {
        for (const auto& item : e.json.at("items")) {
          done = done || (item.at("kind") == "text" &&
                          item.at("text").get<std::string>().starts_with(answer));
        }
      }
      if (seen) seen->push_back(std::move(e));
      if (done) return true;
    }
    return false;
  }
  std::int64_t id_of(const std::string& slug) {
    return number("SELECT id FROM agents WHERE slug=?", {slug});
  }
};

TEST_F(OfflineErrand, APostTravelsThroughTheVillage) {
  std::int64_t mayor = id_of("mayor");
  std::int64_t watcher = id_of("news-watcher");
  std::int64_t typewriter = id_of("typewriter");
  std::int64_t v = number("SELECT vorlen_id FROM agents WHERE id=?", {mayor});
  const std::string lumber =
      "SELECT COALESCE((SELECT amount FROM stock WHERE vorlen_id=? AND resource='lumber'),0)";
  std::int64_t lumber_before = number(lumber, {v});
  EventReceiver rx = core().subscribe_events();

  std::vector<Event> seen;
  ASSERT_TRUE(run_errand(rx, mayor, &seen)) << "the Mayor never answered with the post";
  std::vector<db::ChatItem> mayor_items;
  std::optional<std::string> answer;
  for (const Event& e : seen) {
    if (e.type() != "chat" || e.json.at("agent_id") != mayor) continue;
    for (const auto& item : e.json.at("items")) {
      db::ChatItem c;
      c.kind = item.at("kind");
      c.text = item.at("text");
      if (!item.at("peer").is_null()) c.peer = item.at("peer").get<std::string>();
      if (c.kind == "text" && c.text.starts_with("Here is your post")) answer = c.text;
      mayor_items.push_back(std::move(c));
    }
  }
  ASSERT_TRUE(answer) << "the Mayor never answered with the post";
  EXPECT_TRUE(answer->starts_with(
      "Here is your post, drafted by @typewriter from @news-watcher's notes (the facts are filed "
      "in the library):\n\n"));
  EXPECT_NE(answer->find("Bevy"), std::string::npos);

  // The ribbons of both errands, in order.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> ribbons;
  for (const Event& e : seen) {
    if (e.type() != "ribbon") continue;
    ribbons.emplace_back(e.json.at("from"), e.json.at("to"), e.json.at("kind"));
  }
  using R = std::tuple<std::int64_t, std::int64_t, std::string>;
  EXPECT_EQ(ribbons, (std::vector<R>{R{mayor, watcher, "ask"}, R{watcher, mayor, "reply"},
                                     R{mayor, typewriter, "ask"}, R{typewriter, mayor, "reply"}}));

  // The Mayor's chat shows both questions and both answers.
  std::vector<std::pair<std::string, std::string>> exchanges;
  for (const db::ChatItem& item : mayor_items) {
    if (item.kind == "to" || item.kind == "from")
      exchanges.emplace_back(item.kind, item.peer.value_or(""));
  }
  EXPECT_EQ(exchanges, (std::vector<std::pair<std::string, std::string>>{{"to", "news-watcher"},
                                                                         {"from", "news-watcher"},
                                                                         {"to", "typewriter"},
                                                                         {"from", "typewriter"}}));

  // The facts are in the library, once, and earned their lumber.
  EXPECT_EQ(number("SELECT COUNT(*) FROM library WHERE vorlen_id=?", {v}), 1);
  EXPECT_EQ(text("SELECT title FROM library"), "Facts: Bevy engine");
  EXPECT_EQ(text("SELECT author FROM library"), "news-watcher");
  EXPECT_EQ(text("SELECT tags FROM library"), "bevy engine, facts");
  EXPECT_EQ(number(lumber, {v}), lumber_before + 1);
  EXPECT_GE(number("SELECT COUNT(*) FROM milestones WHERE label='note filed'"), 1);
  // The typewriter noted its errand before writing.
  EXPECT_EQ(text("SELECT body FROM notes WHERE agent_id=?", {typewriter}),
            "Drafting a 200-word post on Bevy engine.");
}

// A neighbour that cannot take its errand: the Mayor says the errand failed
// and why, and neither passes the failure on nor hands it over as the post.
TEST_F(OfflineErrand, AFailedErrandIsToldAsAFailure) {
  std::int64_t mayor = id_of("mayor");
  std::int64_t typewriter = id_of("typewriter");
  exec("UPDATE agents SET placed=0 WHERE slug='news-watcher'");
  EventReceiver rx = core().subscribe_events();
  std::vector<Event> seen;
  ASSERT_TRUE(run_errand(rx, mayor, &seen, "The errand failed"))
      << "the Mayor never said the errand failed";
  std::vector<std::string> said;
  for (const Event& e : seen) {
    if (e.type() != "chat" || e.json.at("agent_id") != mayor) continue;
    for (const auto& item : e.json.at("items")) {
      if (item.at("kind") == "text") said.push_back(item.at("text"));
    }
  }
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(),
            "The errand failed: @news-watcher could not answer: this agent's cottage hasn't been "
            "placed in the village yet; place it first");
  for (const std::string& t : said) EXPECT_FALSE(t.starts_with("Here is your post")) << t;
  EXPECT_EQ(number("SELECT COUNT(*) FROM turns WHERE agent_id=?", {typewriter}), 0);
}

TEST_F(OfflineErrand, AMarkedRequestKeepsItsMarkThroughTheErrand) {
  std::int64_t mayor = id_of("mayor");
  std::int64_t watcher = id_of("news-watcher");
  std::int64_t typewriter = id_of("typewriter");
  // The Mayor's notes came from a connected service, so its turns start
  // marked; everything the errand carries or writes down keeps the mark.
  set_kv(notes_read_key(mayor), "gmail");
  EventReceiver rx = core().subscribe_events();
  ASSERT_TRUE(run_errand(rx, mayor));
  EXPECT_EQ(kv(turn_read_key(mayor)), "gmail");
  EXPECT_EQ(kv(turn_read_key(watcher)), "@mayor (gmail)");
  EXPECT_EQ(kv(turn_read_key(typewriter)), "@mayor (gmail)");
  std::int64_t note = number("SELECT id FROM library");
  EXPECT_EQ(kv(library_read_key(note)), "@mayor (gmail)");
  EXPECT_EQ(kv(notes_read_key(typewriter)), "@mayor (gmail)");
}

TEST_F(OfflineErrand, AnUnmarkedErrandMarksNobody) {
  std::int64_t mayor = id_of("mayor");
  EventReceiver rx = core().subscribe_events();
  ASSERT_TRUE(run_errand(rx, mayor));
  for (const char* slug : {"mayor", "news-watcher", "typewriter"}) {
    EXPECT_EQ(kv(turn_read_key(id_of(slug))).value_or(""), "") << slug;
  }
  EXPECT_FALSE(kv(library_read_key(number("SELECT id FROM library"))));
}

// The errand's post, copied to the Desktop as a new person would: they ask
// the typewriter to put the draft there and answer its petition through the
// dispatcher. HOME and the user-dirs file point at a temporary Desktop.
class DesktopErrand : public OfflineErrand {
 protected:
  void SetUp() override {
    desktop_.emplace();
    OfflineErrand::SetUp();
    petitions::install_petitions();
  }
  void TearDown() override {
    OfflineErrand::TearDown();
    rpc::set_control_services({});
    petitions::set_petition_services({});
    tools::set_write_approver({});
    desktop_.reset();
  }
  const std::filesystem::path& desktop() const { return desktop_->desktop(); }

  Json dispatch(const Json& request) {
    auto rpc = read_rpc_text(json_text(request));
    EXPECT_TRUE(rpc.ok()) << request;
    if (!rpc.ok()) return Json();
    auto out = rpc::dispatch_rpc(state(), std::move(rpc).value());
    EXPECT_TRUE(out.ok()) << request << ": " << (out.ok() ? "" : out.error().render());
    return out.ok() ? *out : Json();
  }
  // The petition a waiting call filed, once the call waits for its answer.
  std::optional<db::Petition> waiting_petition() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto open = db::open_petitions(*core().lock_db());
      if (open.ok() && !open->empty() &&
          core().petition_waiters.lock()->contains(open->front().id)) {
        return open->front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // Whether the agent said `said`, waiting up to a minute for it.
  bool says(std::int64_t agent_id, const std::string& said) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (number("SELECT COUNT(*) FROM messages WHERE agent_id=? AND role='assistant' AND text=?",
                 {agent_id, said}) > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::optional<test_support::TempDesktop> desktop_;
};

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rounds of "put it on my Desktop", in order, with the errand run again
// before some: an approved copy lands under the first free name with the
// draft's text and the typewriter says where; a denied one writes nothing;
// a second demonstration keeps the person's earlier copy as they left it;
// a file that takes the name while the petition waits is never written
// over.
TEST_F(DesktopErrand, AnApprovedCopyPutsTheDraftOnTheDesktop) {
  namespace fs = std::filesystem;
  struct Round {
    std::string name;
    bool errand_first;
    std::string action;    // the person's answer to the petition
    std::string taken_by;  // written at the copy's name before the answer, if any
    std::string file;      // the copy's name on the Desktop
    std::string said;      // the typewriter's answer; "@" stands for the copy's path
  };
  const std::string done = "Done: the draft is at @.";
  const std::vector<Round> rounds = {
      {"approved", true, "approve", "", "vorlen-post.md", done},
      {"denied", false, "deny", "", "vorlen-post-2.md",
       "You said no, so the draft stays in my workspace."},
      {"the demonstration again, approved", true, "approve", "", "vorlen-post-2.md", done},
      {"a file took the name while the petition waited", false, "approve", "the person's own\n",
       "vorlen-post-3.md",
       "There's already a file at @, so I left it as it is. Ask me again and I'll copy the draft "
       "under a new name."},
      {"asked again", false, "approve", "", "vorlen-post-4.md", done},
  };
  std::int64_t mayor = id_of("mayor");
  std::int64_t typewriter = id_of("typewriter");
  const fs::path draft =
      core().paths.workspaces / (std::to_string(typewriter) + "-typewriter") / "drafts/post.md";
  EventReceiver rx = core().subscribe_events();
  std::map<fs::path, std::string> kept;  // what each file on the Desktop must hold
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    if (r.errand_first) {
      ASSERT_TRUE(run_errand(rx, mayor)) << "the Mayor never answered with the post";
    }
    const std::string post = file_text(draft);
    ASSERT_TRUE(post.starts_with("Bevy engine: small engine, big ideas\n\n")) << post;
    // The person edits the first copy: a later run must keep their words.
    if (fs::exists(desktop() / "vorlen-post.md")) {
      std::ofstream(desktop() / "vorlen-post.md") << "edited by the person\n";
      kept[desktop() / "vorlen-post.md"] = "edited by the person\n";
    }

    const fs::path target = desktop() / r.file;
    dispatch({{"op", "say"}, {"agent_id", typewriter}, {"text", "Save it to my desktop"}});
    std::optional<db::Petition> asked = waiting_petition();
    ASSERT_TRUE(asked) << "the copy never asked the person";
    EXPECT_NE(asked->ask.find(target.string()), std::string::npos) << asked->ask;
    if (!r.taken_by.empty()) {
      std::ofstream(target) << r.taken_by;
      kept[target] = r.taken_by;
    }
    dispatch({{"op", "answer"}, {"petition_id", asked->id}, {"action", r.action}, {"text", ""}});
    std::string said = r.said;
    if (std::size_t at = said.find('@'); at != std::string::npos) {
      said.replace(at, 1, target.string());
    }
    ASSERT_TRUE(says(typewriter, said)) << "the typewriter never said: " << said;
    if (r.action == "approve" && r.taken_by.empty()) kept[target] = post;
    if (r.action == "deny") {
      EXPECT_FALSE(fs::exists(target));
    }
    for (const auto& [file, text] : kept) EXPECT_EQ(file_text(file), text) << file;
  }
}

// Agents on scripted models through the whole turn engine and the real
// tools, for errands between agents that end badly.
class LiveErrands : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    agents::install_turn_engine(core());
    install_tools();
    v = found("Mill");
    mayor = mayor_of(v);
    typewriter = add_agent(v, "typewriter");
  }
  void TearDown() override {
    if (state()) core().clear_agent_slots();
    agents::set_model_caller({});
    ToolsFixture::TearDown();
  }
  void start_workers() {
    Status started = agents::start_agent_workers(core());
    ASSERT_TRUE(started.ok()) << started.error().render();
  }
  // Waits, polling, until `done` holds; false when it never did.
  static bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static providers::ModelReply reply_of(std::vector<Block> blocks) {
    providers::ModelReply r;
    r.blocks = std::move(blocks);
    r.usage.input_tokens = 10;
    r.usage.output_tokens = 5;
    r.stop_reason = "end_turn";
    return r;
  }
  // The texts of the agent's stored replies, oldest first.
  std::vector<std::string> replies_of(std::int64_t agent_id) {
    auto db = core().lock_db();
    auto rows = db->query_all(
        "SELECT text FROM messages WHERE agent_id=? AND role='assistant' AND text<>'' ORDER BY id",
        {agent_id});
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) out.push_back(r.get<std::string>(0).value_or(""));
    return out;
  }
  std::int64_t v = 0, mayor = 0, typewriter = 0;
};

// The human gives the Mayor and the typewriter an errand at the same moment,
// and each asks the other. One ask is refused at once; that agent finishes
// its own errand, then answers the other's question, and both errands end
// long before the ask's wait limit.
TEST_F(LiveErrands, TwoErrandsThatAskEachOtherBothFinish) {
  std::atomic<int> in_turn{0};
  agents::set_model_caller([&](const Settings&, const providers::ModelRequest& req,
                               const CancelToken& cancel) -> Result<providers::ModelReply> {
    const providers::ProviderMessage& last = req.messages.back();
    for (const Block& b : last.blocks) {
      if (const auto* r = b.as<Block::ToolResult>()) {
        return reply_of({Block::Text{req.agent + " finished with: " + r->content}});
      }
    }
    const auto* text = last.blocks.empty() ? nullptr : last.blocks.front().as<Block::Text>();
    if (!text || !text->text.starts_with("[from the human]")) {
      return reply_of({Block::Text{"an answer from " + req.agent}});
    }
    // Both errands reach their ask together.
    ++in_turn;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (in_turn.load() < 2 && std::chrono::steady_clock::now() < deadline &&
           !cancel.cancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string other = req.agent == "mayor" ? "typewriter" : "mayor";
    return reply_of({Block::ToolUse{"ask_" + req.agent, "ask",
                                    Json{{"to", other}, {"question", "What do you know?"}}}});
  });
  start_workers();
  ASSERT_TRUE(agents::say(core(), mayor, "Find out what the typewriter knows", {}).ok());
  ASSERT_TRUE(agents::say(core(), typewriter, "Find out what the Mayor knows", {}).ok());

  ASSERT_TRUE(eventually([&] {
    return number("SELECT COUNT(*) FROM turns WHERE status='done'") == 3 &&
           number("SELECT COUNT(*) FROM turns WHERE status='running'") == 0;
  })) << "the errands are still waiting on each other";

  // What each agent's own errand ended with: the answer it got, or the refusal.
  auto ended_with = [&](std::int64_t id, const std::string& slug) {
    std::string prefix = slug + " finished with: ";
    std::string found;
    for (const std::string& t : replies_of(id)) {
      if (t.starts_with(prefix)) found = t.substr(prefix.size());
    }
    return found;
  };
  std::string mayors = ended_with(mayor, "mayor");
  std::string typewriters = ended_with(typewriter, "typewriter");
  if (mayors == "@typewriter is already waiting on you; answer them instead of asking back") {
    EXPECT_EQ(typewriters, "an answer from mayor");
  } else {
    EXPECT_EQ(mayors, "an answer from typewriter");
    EXPECT_EQ(typewriters, "@mayor is already waiting on you; answer them instead of asking back");
  }
}

// An agent removed while it answers a question leaves the question without
// an answer: the asker hears it was dropped, not that the human stopped it.
TEST_F(LiveErrands, RemovingTheAgentThatAnswersDropsTheQuestion) {
  std::int64_t goner = add_agent(v, "goner");
  std::atomic<bool> started{false};
  agents::set_model_caller([&](const Settings&, const providers::ModelRequest&,
                               const CancelToken& cancel) -> Result<providers::ModelReply> {
    started = true;
    if (cancel.wait_for(std::chrono::seconds(60))) return Error("cancelled");
    return reply_of({Block::Text{"too late"}});
  });
  start_workers();
  std::optional<Result<ToolOutput>> out;
  std::thread asker([&] { out = run(mayor, "ask", {{"to", "goner"}, {"question", "Anything?"}}); });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  Status removed = agents::remove_agent(core(), goner, {});
  EXPECT_TRUE(removed.ok()) << removed.error().render();
  asker.join();
  ASSERT_TRUE(out && out->ok()) << (out ? out->error().render() : "no result");
  EXPECT_EQ(out->value(), (ToolOutput{"@goner dropped the question", "goner", true}));
}

}  // namespace
}  // namespace vorlen::tools
