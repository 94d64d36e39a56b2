// A settlement with a running turn engine for the engine's tests: a private
// data folder with its own settings.toml, an in-memory database with one
// settlement and its Mayor on the rehearsal model (answering at once), the
// engine installed, and a receiver of every event sent after set-up.
//
// Scripted models and tools are installed through the engine's seams and
// removed again when the fixture goes, so tests do not leak them into each
// other. Waits are bounded by `kPatience`; nothing sleeps.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/seams.h"
#include "core/agents/worker.h"
#include "core/base/error.h"
#include "core/db/open.h"
#include "core/db/petitions.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/providers/providers.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "tests/base/must.h"
#include "tests/base/temp_folder.h"

namespace vorlen::agents::testing {

using namespace std::chrono_literals;
inline constexpr auto kPatience = 20s;

using test_support::must;

inline std::filesystem::path fresh_folder(const std::string& name) {
  return vorlen::test_support::temp_folder("turn", name);
}

// A reply of text blocks and tool calls, as a scripted model gives it.
inline providers::ModelReply reply_of(std::vector<Block> blocks, std::uint64_t in = 100,
                                      std::uint64_t out = 20) {
  providers::ModelReply r;
  r.blocks = std::move(blocks);
  r.usage.input_tokens = in;
  r.usage.output_tokens = out;
  r.stop_reason = "end_turn";
  return r;
}

inline Block tool_call(std::string id, std::string name, Json input = Json::object()) {
  return Block::ToolUse{std::move(id), std::move(name), std::move(input)};
}

// Where a model's request leaves a call unanswered (its name and the
// message it is in): each tool use of a reply needs its result in the
// message after it.
inline std::optional<std::string> unanswered_use(
    const std::vector<providers::ProviderMessage>& msgs) {
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    for (const Block& b : msgs[i].blocks) {
      const auto* use = b.as<Block::ToolUse>();
      if (!use) continue;
      const bool answered =
          i + 1 < msgs.size() &&
          std::any_of(msgs[i + 1].blocks.begin(), msgs[i + 1].blocks.end(), [&](const Block& r) {
            const auto* result = r.as<Block::ToolResult>();
            return result && result->tool_use_id == use->id;
          });
      if (!answered) return use->name + " at message " + std::to_string(i);
    }
  }
  return std::nullopt;
}

struct Engine {
  std::filesystem::path root;
  std::shared_ptr<CoreState> state;
  std::int64_t vorlen = 0;
  std::int64_t mayor = 0;
  std::optional<EventReceiver> events;

  // `settings_toml` is the whole settings file; `on_disk` keeps the database
  // in a file of the data folder, opened through whatever SQLite file system
  // is in front; `before_open`, given, writes that file first, as an
  // earlier version left it.
  explicit Engine(const std::string& settings_toml = "daily_budget = 5.0\n",
                  bool start_workers = true, bool on_disk = false,
                  const std::function<void(const std::filesystem::path& db)>& before_open = {}) {
    root = fresh_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    {
      std::ofstream f(root / "settings.toml");
      f << settings_toml;
    }
    if (before_open) {
      on_disk = true;
      before_open(root / "vorlen.sqlite");
    }
    CoreStateInit init;
    init.paths = Paths::under(root);
    std::filesystem::create_directories(init.paths.workspaces);
    state = CoreState::create(
        must(on_disk ? db::open_database(root / "vorlen.sqlite") : db::open_memory_database()),
        std::move(init));
    providers::set_rehearsal_pacing({std::chrono::milliseconds(0), {}});
    (void)current_settings(*state);  // loads the file once
    {
      auto db = state->lock_db();
      vorlen = must(db::insert_vorlen(*db, "Mill", 0, 0));
      mayor = must(db::insert_agent(*db, vorlen, "mayor", "Mayor of the village",
                                    "Keep things moving.", "rehearsal", {}, true));
    }
    install_turn_engine(*state);
    if (start_workers) must(start_agent_workers(*state));
    events.emplace(state->subscribe_events());
  }

  ~Engine() {
    // A test that stopped in a failed restart leaves no state to stop.
    if (state) state->clear_agent_slots();
    set_model_caller({});
    set_tool_services({});
    set_village_services({});
    set_chat_services({});
    set_coding_cli_runner({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::int64_t add_agent(const std::string& slug, const std::string& model = "rehearsal",
                         std::vector<std::string> tools = {}) {
    std::int64_t id;
    {
      auto db = state->lock_db();
      id = must(db::insert_agent(*db, vorlen, slug, "Helper", "Help out.", model, tools, false));
    }
    start_agent_worker(*state, id);
    return id;
  }

  void sql(const std::string& text) {
    auto db = state->lock_db();
    must(db->exec(text));
  }
  template <class T>
  T value(const std::string& query, const std::vector<db::Param>& params = {}) {
    auto db = state->lock_db();
    return must(db->query_value<T>(query, params));
  }

  // Every event until one satisfies `until` (included); fails the test on
  // running out of patience.
  std::vector<Event> events_until(const std::function<bool(const Event&)>& until) {
    std::vector<Event> seen;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      auto got = events->recv_until(deadline);
      if (got.ok()) {
        seen.push_back(got.take());
        if (until(seen.back())) return seen;
        continue;
      }
      if (got.lagged()) continue;
      ADD_FAILURE() << "the awaited event did not come";
      return seen;
    }
  }

  // The events up to the agent coming back to rest after a turn.
  std::vector<Event> until_rest(std::int64_t agent_id) {
    return events_until([agent_id](const Event& e) {
      return e.type() == "agent_state" && e.json["agent_id"] == agent_id &&
             e.json["state"] != "thinking" && e.json["state"] != "working";
    });
  }

  // The events up to the end of the agent's next turn: from the first time it
  // starts thinking until it comes back to rest.
  std::vector<Event> until_turn_ends(std::int64_t agent_id) {
    auto seen = events_until([agent_id](const Event& e) {
      return e.type() == "agent_state" && e.json["agent_id"] == agent_id &&
             e.json["state"] == "thinking";
    });
    auto rest = until_rest(agent_id);
    seen.insert(seen.end(), rest.begin(), rest.end());
    return seen;
  }

  // Waits (polling briefly) until `done` holds; fails the test on running
  // out of patience.
  void wait_until(const std::function<bool()>& done,
                  std::chrono::steady_clock::duration patience = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the awaited state did not come";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The first open petition, once a call waits for its answer.
  std::int64_t waiting_petition() {
    std::int64_t petition = 0;
    wait_until([&] {
      auto open = db::open_petitions(*state->lock_db());
      if (!open.ok() || open->empty()) return false;
      petition = open->front().id;
      return state->petition_waiters.lock()->contains(petition);
    });
    return petition;
  }

  // Sends a message with a reply channel and waits for the reply.
  InboxReply ask(std::int64_t agent_id, InboxMessage msg) {
    auto [tx, rx] = oneshot<InboxReply>();
    msg.reply = std::move(tx);
    state->deliver_to_cottage(agent_id, std::move(msg));
    auto got = rx.recv_for(kPatience);
    if (!got.ok()) return InboxReply(Error("no reply"));
    return got.take();
  }

  std::vector<db::Message> messages_of(std::int64_t agent_id) {
    auto db = state->lock_db();
    auto rows =
        must(db->query_all("SELECT * FROM messages WHERE agent_id=? ORDER BY id", {agent_id}));
    std::vector<db::Message> out;
    for (const auto& r : rows) out.push_back(must(db::message_from_row(r)));
    return out;
  }
};

// A message from before any STOP ALL (stop epoch 0).
inline InboxMessage message(std::string text, MessageOrigin origin = MessageOrigin::human()) {
  InboxMessage m;
  m.text = std::move(text);
  m.origin = std::move(origin);
  return m;
}

// The types of the events, in order, keeping only those in `kinds`.
inline std::vector<std::string> types_of(const std::vector<Event>& events,
                                         const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    for (const auto& k : kinds) {
      if (e.type() == k) {
        out.push_back(k);
        break;
      }
    }
  }
  return out;
}

}  // namespace vorlen::agents::testing
