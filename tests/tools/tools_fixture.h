// A core state for the tool tests: an in-memory database with the whole
// schema, settings held in memory (no file, no API keys), a data folder in a
// fresh temporary folder, and a receiver of every event. Helpers put
// settlements and agents in place and run one tool call.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/settings/settings.h"
#include "core/state/event.h"
#include "core/state/state.h"
#include "core/tools/executor.h"
#include "tests/base/temp_folder.h"

namespace vorlen::tools::testing_support {

inline const std::vector<std::string> kAllGroups = {"mail",  "library", "notes",    "shell",
                                                    "files", "web",     "petition", "found"};

class ToolsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ANTHROPIC_API_KEY");
    dir_ = vorlen::test_support::temp_folder("tools");
    auto db = db::open_memory_database();
    ASSERT_TRUE(db.ok()) << db.error().render();
    CoreStateInit init;
    init.paths = Paths::under(dir_);
    auto settings = std::make_shared<Settings>();
    settings->default_model = "rehearsal";
    init.settings = settings;
    init.http_client = std::make_shared<HttpClient>();
    state_ = CoreState::create(std::move(db).value(), std::move(init));
    events_.emplace(state_->subscribe_events());
  }
  void TearDown() override {
    events_.reset();
    if (state_) state_->clear_agent_slots();
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  CoreState& core() { return *state_; }
  // Replaces the settings in force (no file is written).
  void edit_settings(const std::function<void(Settings&)>& edit) {
    auto next = std::make_shared<Settings>(current_settings(*state_));
    edit(*next);
    std::unique_lock l(state_->settings_lock);
    state_->settings = std::move(next);
  }
  const std::shared_ptr<CoreState>& state() { return state_; }

  std::int64_t exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto db = state_->lock_db();
    auto r = db->execute(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().render());
    return r.ok() ? db->last_insert_rowid() : 0;
  }
  std::string text(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto db = state_->lock_db();
    auto r = db->query_value<std::string>(sql, params);
    return r.ok() ? r.value() : "<" + r.error().render() + ">";
  }
  std::int64_t number(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto db = state_->lock_db();
    auto r = db->query_value<std::int64_t>(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().render());
    return r.ok() ? r.value() : -1;
  }
  std::optional<std::string> kv(const std::string& key) {
    auto db = state_->lock_db();
    auto r = db->query_opt("SELECT value FROM kv WHERE key=?", {key});
    if (!r.ok() || !r.value()) return std::nullopt;
    return r.value()->get<std::string>(0).value_or("");
  }
  void set_kv(const std::string& key, const std::string& value) {
    exec(
        "INSERT INTO kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        {key, value});
  }

  // A settlement with its Mayor on plot 0, holding every group.
  std::int64_t found(const std::string& name) {
    auto db = state_->lock_db();
    auto id = db::insert_vorlen(*db, name, 0, 0);
    EXPECT_TRUE(id.ok());
    auto mayor =
        db::insert_agent(*db, *id, "mayor", "Mayor", "lead", "rehearsal", kAllGroups, true);
    EXPECT_TRUE(mayor.ok());
    return *id;
  }
  std::int64_t add_agent(std::int64_t vorlen_id, const std::string& slug,
                         const std::vector<std::string>& groups = kAllGroups,
                         const std::string& model = "rehearsal") {
    auto db = state_->lock_db();
    auto id = db::insert_agent(*db, vorlen_id, slug, "helper", "help", model, groups, false);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().render());
    return id.ok() ? *id : 0;
  }
  db::Agent agent(std::int64_t id) {
    auto a = db::agent_by_id(*state_->lock_db(), id);
    EXPECT_TRUE(a.ok());
    return a.ok() ? a.value() : db::Agent{};
  }
  std::int64_t mayor_of(std::int64_t vorlen_id) {
    return number("SELECT id FROM agents WHERE vorlen_id=? AND is_mayor=1", {vorlen_id});
  }

  // Runs one tool call and expects no error value.
  ToolOutput call(std::int64_t agent_id, const std::string& name, const Json& input,
                  const std::vector<std::int64_t>& chain = {}) {
    auto out = run(agent_id, name, input, chain);
    EXPECT_TRUE(out.ok()) << name << ": " << (out.ok() ? "" : out.error().render());
    return out.ok() ? out.value() : ToolOutput{};
  }
  Result<ToolOutput> run(std::int64_t agent_id, const std::string& name, const Json& input,
                         const std::vector<std::int64_t>& chain = {}) {
    db::Agent a = agent(agent_id);
    return run_tool(state_, a, name, input, chain);
  }

  // The events sent since the last call.
  std::vector<Event> events() {
    std::vector<Event> out;
    while (true) {
      auto got = events_->try_recv();
      if (!got) {
        if (got.lagged()) continue;
        break;
      }
      out.push_back(got.take());
    }
    return out;
  }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.type());
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<CoreState> state_;
  std::optional<EventReceiver> events_;
};

// The fixture with one settlement, "Ostrivanne", and its scribe: the one a
// case's tool calls are made as, and the scribe's workspace.
class ScribeFixture : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    vorlen_ = found("Ostrivanne");
    scribe_ = add_agent(vorlen_, "scribe");
    agent_ = agent(scribe_);
    ws_ = core().paths.workspaces / (std::to_string(scribe_) + "-scribe");
  }

  std::int64_t vorlen_ = 0, scribe_ = 0;
  db::Agent agent_;
  std::filesystem::path ws_;
};

}  // namespace vorlen::tools::testing_support
