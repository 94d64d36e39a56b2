// The local MCP endpoint through which a coding-agent program calls the
// agent's tools during a turn.
//
// JSON-RPC 2.0 over plain HTTP on 127.0.0.1, POST "/mcp", the request-and-
// answer part of the Model Context Protocol (initialize, ping, tools/list,
// tools/call) with no server-sent stream. One endpoint serves the core
// state; the first coding-agent run starts it (`ensure_mcp_endpoint`) and it
// serves until the process ends (with nothing once the core state has gone). Every run registers a
// bearer token of its own for exactly as long as it runs; the token is the only thing that says
// whose turn a request belongs to, and a request without a registered token
// is refused before anything else is looked at.
//
// A tool call leaves the traces a model-API turn leaves: a stored tool_use
// message before the tool runs and a stored tool_result message after it,
// a "chat" event for each, and the agent shown working meanwhile. The tool
// runs as the stored call (agents::RunningCallScope), so what it learns
// before its result is stored (a petition's answer, another agent's) is kept
// as that result, and the step that stores the result lets it go.
//
// Request handling is a plain function (`handle_mcp_http`) that the server
// calls on a thread that may wait (a tool can wait for the human for as long
// as it takes); the network threads only read and write.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/providers/providers.h"

namespace vorlen {

struct CoreState;

namespace claude_code {

// What one run registers under its token.
struct McpRun {
  std::vector<std::string> tools;  // the tool groups the agent had when its turn began
  std::vector<std::int64_t> chain;
  std::int64_t agent_id = 0;
  std::int64_t session_id = 0;
  // The run's cancellation: a stopped turn stops the tool calls it made,
  // and a call that comes once it is stopped neither runs nor is stored.
  CancelToken cancel;
};
}  // namespace claude_code

// The endpoint's state in the core state: the port, set once the server
// runs, and the registered runs by token.
struct McpHub {
  McpHub() = default;
  McpHub(const McpHub&) = delete;
  McpHub& operator=(const McpHub&) = delete;

  std::mutex runs_mutex;  // guards `runs` only
  // By the SHA-256 of the token (raw bytes); the token itself is kept only
  // by its run's registration.
  std::map<std::string, claude_code::McpRun> runs;

  std::mutex start_mutex;  // held while the first start runs; guards `port`
  std::optional<std::uint16_t> port;
};

namespace claude_code {

// The core state's hub, made on first use.
std::shared_ptr<McpHub> mcp_hub(CoreState& state);

// The endpoint's port, starting it on first use. Concurrent first callers
// wait for one start; a failed start leaves nothing behind, so the next
// caller tries again.
Result<std::uint16_t> ensure_mcp_endpoint(const std::shared_ptr<CoreState>& state);

// A registered run; dropping it removes the token, and from then on every
// request that carries it is refused.
class McpRegistration {
 public:
  McpRegistration(std::string token, std::weak_ptr<McpHub> hub)
      : token_(std::move(token)), hub_(std::move(hub)) {}
  McpRegistration(const McpRegistration&) = delete;
  McpRegistration& operator=(const McpRegistration&) = delete;
  ~McpRegistration();
  const std::string& token() const { return token_; }

 private:
  std::string token_;
  std::weak_ptr<McpHub> hub_;
};

// Mints a token (32 lower-case hexadecimal digits from the system's random
// source) and registers the run under it.
Result<std::unique_ptr<McpRegistration>> register_mcp_run(const std::shared_ptr<McpHub>& hub,
                                                          McpRun run);
std::optional<McpRun> lookup_mcp_run(McpHub& hub, std::string_view token);

// "toolu_vorlen_" and the nanoseconds since the Unix epoch, strictly greater
// than every id made before in this process, so that two calls in the same
// instant still get different ids.
std::string next_tool_use_id();

// A tools/list entry: {"description", "inputSchema", "name"}.
Json mcp_tool_entry(const providers::ToolSpec& tool);

// ---- HTTP ----

// The largest request body read.
inline constexpr std::size_t kMaxMcpBody = 8u << 20;
// The most connections of runs served at once: those that have sent a head
// with a known token. A program keeps one or a few open while it runs, and
// every connection holds a descriptor of this process (and up to a body); a
// head that would make one more is answered 503.
inline constexpr std::size_t kMaxMcpConnections = 128;
// The most connections at once that have not yet shown a known token: those
// waiting for their first head, and those refused. Any process of this
// computer can open them; past the bound the oldest of whoever holds the
// most of them is closed, so a run's new connection is read however many
// strangers hold.
inline constexpr std::size_t kMaxMcpStrangers = 32;
// How long a connection without a known token has to send its head.
inline constexpr std::chrono::seconds kMcpHeadTime{10};

struct McpHttpRequest {
  std::string method;  // "POST", "GET", ...
  std::string path;    // the target without its query
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;  // the first such header's value, as bytes
  std::string body;
};

struct McpHttpReply {
  unsigned status = 200;
  std::string body;   // compact JSON with sorted keys, or empty
  bool json = false;  // "application/json"
  bool operator==(const McpHttpReply&) const = default;
};

// The refusal a request's head alone earns: 404 off "/mcp"; 405 for any
// method but POST; 415 for a body that is not declared JSON; 401 for a
// missing, malformed or unknown bearer token. None when its body is to be
// read. The server asks before it reads a body, so a caller without a token
// never has one read, parsed or handed a thread.
std::optional<McpHttpReply> refuse_mcp_head(McpHub& hub, const McpHttpRequest& head);

// Answers one request: the head's refusal, if any; 400 for a body that does
// not parse; 202 for a notification; otherwise 200 with the JSON-RPC reply.
// Blocking while a tool runs.
McpHttpReply handle_mcp_http(const std::shared_ptr<CoreState>& state, const McpHttpRequest& req);

}  // namespace claude_code
}  // namespace vorlen
