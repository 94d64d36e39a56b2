// Routing a model call by its model id, the rehearsal branch around the
// script (usage estimate, pacing, streaming), and model readiness.
#include "core/providers/providers.h"

#include <charconv>
#include <cstdlib>

#include "core/base/registered.h"
#include "core/http/http.h"
#include "core/providers/anthropic.h"
#include "core/providers/openai.h"
#include "core/providers/rehearsal.h"
#include "core/settings/settings.h"

namespace vorlen::providers {

namespace {

std::string_view strip_all(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// ---- the process-wide seams ----

constinit Registered<RehearsalPacing> g_pacing;
constinit Registered<CliPresence> g_cli;

RehearsalPacing current_pacing() { return g_pacing.get(); }

CliPresence current_cli() { return g_cli.get(); }

// A pause fixed by the environment for end-to-end runs, read once.
std::optional<std::chrono::milliseconds> env_pause() {
  static const std::optional<std::chrono::milliseconds> pause = [] {
    std::optional<std::chrono::milliseconds> p;
    if (const char* v = std::getenv("VORLEN_REHEARSAL_PAUSE_MS")) {
      std::string_view s(v);
      unsigned ms = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), ms);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) p = std::chrono::milliseconds(ms);
    }
    return p;
  }();
  return pause;
}

// ---- the rehearsal branch ----

}  // namespace

// Each word keeps the space that ends it; line feeds do not cut.
std::vector<std::string> rehearsal_pieces(const std::vector<Block>& blocks) {
  std::string joined;
  bool first = true;
  for (const Block& b : blocks) {
    const auto* t = b.as<Block::Text>();
    if (!t) continue;
    if (!first) joined += '\n';
    first = false;
    joined += t->text;
  }
  std::vector<std::string> pieces;
  std::size_t start = 0, words = 0;
  std::string piece;
  while (start < joined.size()) {
    std::size_t space = joined.find(' ', start);
    std::size_t end = space == std::string::npos ? joined.size() : space + 1;
    piece.append(joined, start, end - start);
    start = end;
    if (++words == 3) {
      pieces.push_back(std::move(piece));
      piece.clear();
      words = 0;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

namespace {

Result<ModelReply> rehearsal_turn(const ModelRequest& req, const CancelToken& cancel) {
  ModelReply reply;
  reply.blocks = rehearsal_reply(req);
  std::uint64_t in_bytes = req.system.size() + messages_json_size(req.messages);
  reply.usage.input_tokens = in_bytes / 4 + 600;
  reply.usage.output_tokens = blocks_json_size(reply.blocks) / 4 + 40;

  RehearsalPacing pacing = current_pacing();
  std::chrono::milliseconds pause = pacing.pause ? *pacing.pause
                                    : env_pause()
                                        ? *env_pause()
                                        : std::chrono::milliseconds(900 + clock_jitter() % 900);
  auto wait = [&](std::chrono::milliseconds d) {
    return pacing.wait ? pacing.wait(d, cancel) : cancel.wait_for(d);
  };
  const Error cancelled("the model call was cancelled");

  if (!req.stream) {
    if (wait(pause)) return cancelled;
  } else {
    std::vector<std::string> pieces = rehearsal_pieces(reply.blocks);
    auto delay = pause / static_cast<std::int64_t>(pieces.size() + 1);
    for (std::string& piece : pieces) {
      if (wait(delay)) return cancelled;
      (void)req.stream->send(std::move(piece));  // a receiver that is gone only drops it
    }
    if (wait(delay)) return cancelled;
  }

  bool calls = false;
  for (const Block& b : reply.blocks) calls = calls || b.is<Block::ToolUse>();
  reply.stop_reason = calls ? "tool_use" : "end_turn";
  return reply;
}

}  // namespace

// ---- routing ----

std::string_view provider_of(std::string_view model) {
  if (model == "rehearsal") return "rehearsal";
  if (model.starts_with("claude-code:")) return "claude-code";
  if (model.starts_with("chatgpt:")) return "chatgpt";
  if (model.starts_with("gemini:")) return "gemini";
  if (model.starts_with("ollama:")) return "ollama";
  if (model.starts_with("openai:") || model.starts_with("gpt-")) return "openai";
  return "anthropic";
}

bool reached_output_limit(const ModelReply& reply) {
  return reply.stop_reason == "max_tokens" || reply.stop_reason == "length";
}

bool uses_cli_provider(std::string_view model) {
  std::string_view p = provider_of(model);
  return p == "gemini" || p == "chatgpt" || p == "claude-code";
}

std::optional<OpenAiTarget> openai_target(const Settings& settings, std::string_view model) {
  std::string_view provider = provider_of(model);
  if (provider == "openai") {
    return OpenAiTarget{settings.openai.base_url, settings.openai.api_key,
                        std::string(strip_all(model, "openai:")), true};
  }
  if (provider == "ollama") {
    std::string_view base = settings.ollama.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    return OpenAiTarget{std::string(base) + "/v1", std::nullopt,
                        std::string(strip_all(model, "ollama:")), false};
  }
  return std::nullopt;
}

Result<ModelReply> route_provider_turn(const HttpClient& client, const Settings& settings,
                                       const ModelRequest& request, const CancelToken& cancel) {
  std::string_view provider = provider_of(request.model);
  if (provider == "rehearsal") return rehearsal_turn(request, cancel);
  if (provider == "gemini")
    return Error(request.model + " runs only as an agent, through the Gemini CLI");
  if (provider == "chatgpt")
    return Error(request.model + " runs only as an agent, through the Codex CLI");
  if (provider == "claude-code")
    return Error(request.model + " runs only as an agent, through Claude Code");
  if (auto target = openai_target(settings, request.model))
    return openai_chat(client, *target, request, cancel);
  return anthropic_messages(client, settings.anthropic, request, cancel);
}

bool model_ready(const Settings& settings, std::string_view model, const CliPresence& cli) {
  auto installed = [&](std::string_view program) {
    return cli.installed && cli.installed(program);
  };
  auto signed_in = [&](std::string_view program) {
    return cli.signed_in && cli.signed_in(program);
  };
  // An empty key counts as none: every call with it would be refused.
  auto has_key = [](const std::optional<std::string>& key) { return key && !key->empty(); };
  std::string_view provider = provider_of(model);
  if (provider == "anthropic") return has_key(settings.anthropic.api_key);
  if (provider == "openai") return has_key(settings.openai.api_key);
  if (provider == "gemini") return installed("gemini") && signed_in("gemini");
  if (provider == "chatgpt") return installed("codex") && signed_in("codex");
  if (provider == "claude-code") return installed("claude");
  return true;  // "ollama", "rehearsal"
}

bool model_ready(const Settings& settings, std::string_view model) {
  return model_ready(settings, model, current_cli());
}

// ---- sizes and the clock ----

std::uint64_t blocks_json_size(const std::vector<Block>& blocks) {
  std::uint64_t n = 0;
  std::string buf;
  for (const Block& b : blocks) {
    buf.clear();
    block_to_json(b, buf);
    n += buf.size();
  }
  return n;
}

std::uint64_t messages_json_size(const std::vector<ProviderMessage>& messages) {
  std::uint64_t n = 0;
  for (const ProviderMessage& m : messages) n += blocks_json_size(m.blocks);
  return n;
}

std::uint32_t clock_jitter() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto sub = ((us % 1000000) + 1000000) % 1000000;
  return static_cast<std::uint32_t>(sub % 100000);
}

// ---- seams ----

void set_rehearsal_pacing(RehearsalPacing pacing) { g_pacing.set(std::move(pacing)); }

void set_cli_presence(CliPresence presence) { g_cli.set(std::move(presence)); }

}  // namespace vorlen::providers
