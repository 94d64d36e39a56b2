// A turn stopped while its shell command runs, in a village with the
// services the program's start installs and the person's operations through
// the dispatcher: the command runs at once (the sandbox off) or once the
// person approved it, and the person presses STOP ALL, stops the task, or
// removes the agent. The command's whole process group ends, and the next
// model call finds every call of the chat answered.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/agents/states.h"
#include "core/db/petitions.h"
#include "core/petitions/petitions.h"
#include "core/vorlen/vorlen.h"
#include "desktop/open.h"
#include "tests/chat/kinds_fixture.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen::tools {
namespace {

namespace fs = std::filesystem;
using agents::testing::must;
using agents::testing::reply_of;
using agents::testing::unanswered_use;

// The model: "M-RUN" asks for the command; anything else is noted. Every
// text and result a call was given, and every unanswered call, is kept.
struct Seen {
  std::mutex m;
  std::vector<std::string> unanswered, texts;
};

struct Village : chat::testing::Kinds {
  explicit Village(const std::string& mode)
      : Kinds("daily_budget = 5.0\nsandbox_mode = \"" + mode + "\"\n", true) {
    OpenHooks hooks = desktop::program_hooks();
    hooks.start_background_cycle = {};
    hooks.start_tunnel = {};
    hooks.replace_rehearsal_models = {};
    must(hooks.start_agent_workers(*state));
  }
  ~Village() { petitions::set_petition_services({}); }
  void say_to(std::int64_t agent, const std::string& text) {
    ok(Json{{"op", "say"}, {"agent_id", agent}, {"text", text}}.dump());
  }
};

TEST(StoppedCommand, AStopEndsTheCommandAndAnswersItsCall) {
  struct Case {
    std::string mode;  // "off" runs at once; "restricted" asks the person first
    std::string stop;  // stop_all, stop_task or remove_agent
    std::string note;  // the stopped call's result; empty when the agent went
  };
  const Case cases[] = {
      {"off", "stop_all", "Stopped by the human (STOP ALL)."},
      {"off", "stop_task", "Stopped by the human (STOP ALL)."},
      {"off", "remove_agent", ""},
      {"restricted", "stop_all", "Stopped by the human (STOP ALL)."},
      {"restricted", "stop_task", "Stopped by the human (STOP ALL)."},
      {"restricted", "remove_agent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + ", " + c.stop);
    const std::string seconds = sandbox::testing_support::unique_sleep_seconds();
    const std::string command =
        "sleep " + seconds + " & touch started; sleep " + seconds + "; wait";
    auto seen = std::make_shared<Seen>();
    agents::set_model_caller([seen, command](const Settings&, const providers::ModelRequest& r,
                                             const CancelToken&) -> Result<providers::ModelReply> {
      std::lock_guard hold(seen->m);
      if (auto bad = unanswered_use(r.messages)) seen->unanswered.push_back(*bad);
      for (const Block& b : r.messages.back().blocks) {
        if (const auto* t = b.as<Block::Text>()) seen->texts.push_back(t->text);
        if (const auto* t = b.as<Block::ToolResult>()) seen->texts.push_back(t->content);
      }
      const auto* t = r.messages.back().blocks.empty()
                          ? nullptr
                          : r.messages.back().blocks[0].as<Block::Text>();
      if (t && t->text.find("M-RUN") != std::string::npos) {
        return reply_of({Block::ToolUse{"run-1", "shell", Json{{"command", command}}}});
      }
      return reply_of({Block::Text{"noted"}});
    });
    Village e(c.mode);
    const std::int64_t scribe = e.add_agent("scribe", "rehearsal", {"shell"});
    const fs::path ws = e.state->paths.workspaces / (std::to_string(scribe) + "-scribe");
    e.say_to(scribe, "M-RUN the long job");

    std::future<Result<Json>> answered;
    if (c.mode == "restricted") {
      const std::int64_t petition = e.waiting_petition();
      const std::string answer = Json{
          {"op", "answer"},
          {"petition_id", petition},
          {"action", "approve"},
          {"text", ""}}.dump();
      answered = std::async(std::launch::async, [&e, answer] { return e.op(answer); });
    }
    e.wait_until([&] { return fs::exists(ws / "started"); });
    Json stop{{"op", c.stop}};
    if (c.stop != "stop_all") stop["agent_id"] = scribe;
    if (c.stop == "remove_agent") {
      stop["keep"] = Json{{"notes", false}, {"files", false}, {"chats", false}};
    }
    e.ok(stop.dump());
    EXPECT_TRUE(sandbox::testing_support::no_process_with_arg(seconds));
    if (answered.valid()) {
      ASSERT_EQ(answered.wait_for(agents::testing::kPatience), std::future_status::ready);
      auto r = answered.get();
      EXPECT_TRUE(r.ok()) << r.error().render();
    }
    e.wait_until([&] {
      return !agents::running_turn_of(*e.state, scribe) &&
             !is_busy(agents::agent_state_of(*e.state, scribe).first);
    });

    if (c.note.empty()) {
      EXPECT_EQ(e.count("agents WHERE id=? AND removed_at IS NULL", {scribe}), 0);
    } else {
      // The turn leaves the running turns a moment before its note is stored.
      e.wait_until([&] { return e.messages_of(scribe).back().kind == "tool"; });
      const db::Message last = e.messages_of(scribe).back();
      ASSERT_EQ(last.blocks.size(), 1u);
      const auto* result = last.blocks[0].as<Block::ToolResult>();
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->tool_use_id, "run-1");
      EXPECT_EQ(result->content, c.note);
      e.say_to(scribe, "M-AFTER carry on");
      e.wait_until([&] {
        std::lock_guard hold(seen->m);
        return std::any_of(seen->texts.begin(), seen->texts.end(), [](const std::string& t) {
          return t.find("M-AFTER") != std::string::npos;
        });
      });
    }
    EXPECT_EQ(e.count("pending_says"), 0);
    EXPECT_EQ(e.count("kv WHERE key LIKE 'petition_under_way:%'"), 0);
    std::lock_guard hold(seen->m);
    EXPECT_TRUE(seen->unanswered.empty()) << seen->unanswered.front();
    for (const std::string& t : seen->texts) {
      EXPECT_EQ(t.find("The human approved"), std::string::npos) << t;
    }
    agents::set_model_caller({});
  }
}

}  // namespace
}  // namespace vorlen::tools
