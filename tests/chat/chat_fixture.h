// A settlement with a running turn engine and the chat installed as the
// program installs it, with the operations run through the dispatcher.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/base64.h"
#include "core/chat/install.h"
#include "core/providers/blocks.h"
#include "core/providers/providers.h"
#include "core/rpc/chat_ops.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/agents/engine_fixture.h"
#include "tests/fakes/anthropic_fake.h"

namespace vorlen::chat::testing {

using agents::testing::Engine;

struct ChatEngine : Engine {
  explicit ChatEngine(const std::string& settings_toml = "daily_budget = 5.0\n",
                      bool on_disk = false,
                      const std::function<void(const std::filesystem::path&)>& before_open = {})
      : Engine(settings_toml, true, on_disk, before_open) {
    install_chat();
  }
  ~ChatEngine() { rpc::set_chat_ops({}); }

  Result<Json> op(std::string_view request) {
    auto rpc = read_rpc_text(request);
    if (!rpc) return rpc.error();
    return rpc::dispatch_rpc(state, rpc.take());
  }
  // The operation's value, failing the test on an error.
  Json ok(std::string_view request) {
    auto r = op(request);
    EXPECT_TRUE(r.ok()) << request << ": " << (r.ok() ? "" : r.error().render());
    return r.ok() ? r.value() : Json();
  }
  std::string error(std::string_view request) {
    auto r = op(request);
    return r.ok() ? "<ok: " + json_text(r.value()) + ">" : r.error().render();
  }
  // One `attach` piece of a keyed upload as the page sends it (by default
  // the Mayor's).
  Result<Json> piece(const std::string& key, std::int64_t offset, std::int64_t total,
                     std::string_view bytes, const std::string& name = "photo.bin",
                     std::int64_t agent = 0) {
    Json req{{"op", "attach"}, {"agent_id", agent ? agent : mayor},
             {"name", name},   {"data", base64_encode(bytes)},
             {"key", key},     {"offset", offset},
             {"total", total}};
    return op(req.dump());
  }
  // Where the computer says a piece's upload goes on from; -1 for a stored
  // file, -2 for a refusal (which fails the test).
  std::int64_t received(const Result<Json>& answer) {
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().render());
    if (!answer.ok()) return -2;
    if (answer->contains("id")) return -1;
    return (*answer)["received"].get<std::int64_t>();
  }
  std::int64_t session_of(std::int64_t agent_id) {
    auto db = state->lock_db();
    return agents::testing::must(db::current_session(*db, agent_id));
  }
  // A stored message of the agent's current session.
  std::int64_t put(std::int64_t agent_id, const std::string& role, const std::string& kind,
                   const std::string& text, std::vector<Block> blocks = {}) {
    std::int64_t session = session_of(agent_id);
    auto db = state->lock_db();
    return agents::testing::must(
               db::insert_message(*db, session, agent_id, role, kind, std::nullopt, text, blocks))
        .id;
  }
};

// Settings that send the Anthropic models to `api` with the test key.
inline std::string anthropic_settings(const fakes::AnthropicFake& api) {
  return "daily_budget = 5.0\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" +
         api.base_url() + "\"\n";
}

// The readable pictures given with the last message of each recorded call
// whose first text holds `words`.
inline std::size_t pictures_with(const std::vector<std::vector<providers::ProviderMessage>>& calls,
                                 const std::string& words) {
  std::size_t n = 0;
  for (const auto& call : calls) {
    if (call.empty()) continue;
    const auto& last = call.back();
    const auto* t = last.blocks.empty() ? nullptr : last.blocks[0].as<Block::Text>();
    if (!t || t->text.find(words) == std::string::npos) continue;
    for (const Block& b : last.blocks) {
      const auto* image = b.as<Block::Image>();
      n += image && std::filesystem::exists(image->path);
    }
  }
  return n;
}

}  // namespace vorlen::chat::testing
