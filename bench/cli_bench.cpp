// The coding-agent programs' side of a turn, without a program's own time:
//
//   StreamReader     a large Claude Code stream-json output (60,000 text
//                    deltas, tool-result lines of 4 KiB, the result line;
//                    about 14 MB) printed by `cat` and read by the run's
//                    reader: lines split, decoded, the live text followed,
//                    the final result folded
//   StreamLinesOnly  the same child read line by line with nothing done with
//                    the lines (the pipe and the split alone)
//   RawRead          the same bytes read from `cat` through popen/fread, the
//                    floor any reader of a child's output stands on
//   EndpointPing     one JSON-RPC ping over a kept-alive loopback connection
//                    to the local MCP endpoint (token checked, reply written)
//   EndpointToolCall one tools/call of a tool that answers at once: both
//                    messages stored with their events, the agent's state
//                    set twice
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/agents/seams.h"
#include "core/claude_code/claude_code.h"
#include "core/claude_code/mcp.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::claude_code {
namespace {

namespace fs = std::filesystem;

const fs::path& stream_file() {
  static const fs::path path = [] {
    fs::path p =
        fs::temp_directory_path() / ("dunmir-cli-bench-" + std::to_string(::getpid()) + ".jsonl");
    std::mt19937 rng(11);
    const char* words[] = {"the", "village", "mayor", "wrote", "a", "note", "café", "→", "road"};
    std::ofstream f(p, std::ios::binary);
    f << json_text(Json{{"type", "system"}, {"subtype", "init"}}) << "\n";
    f << json_text(Json{{"type", "stream_event"}, {"event", {{"type", "message_start"}}}}) << "\n";
    for (int i = 0; i < 60000; ++i) {
      std::string text;
      for (int w = 0; w < 3; ++w) text += std::string(words[rng() % 9]) + " ";
      f << json_text(Json{{"type", "stream_event"},
                          {"event",
                           {{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", {{"type", "text_delta"}, {"text", text}}}}}})
        << "\n";
      if (i % 600 == 0) {
        f << json_text(Json{{"type", "user"}, {"message", {{"content", std::string(4096, 'r')}}}})
          << "\n";
      }
    }
    f << json_text(Json{{"type", "result"},
                        {"result", "done"},
                        {"session_id", "s"},
                        {"total_cost_usd", 0.5},
                        {"usage", {{"input_tokens", 100}, {"output_tokens", 50}}}})
      << "\n";
    return p;
  }();
  return path;
}

StreamChild cat_child() {
  StreamChildSpec cmd;
  cmd.program = "/bin/cat";
  cmd.args = {stream_file().string()};
  return StreamChild::start(cmd).take();
}

void StreamReader(benchmark::State& st) {
  const auto bytes = static_cast<std::int64_t>(fs::file_size(stream_file()));
  for (auto _ : st) {
    StreamChild child = cat_child();
    std::string running;
    std::size_t sent = 0;
    LiveText live = [&](std::string_view line) -> Result<const std::string*> {
      if (!claude_stream_text(line, running)) return nullptr;
      ++sent;
      return nullptr;  // counted, not sent: no receiver here
    };
    ClaudeResultFold fold;
    auto out = read_cli_output(child, live, std::nullopt, fold);
    auto reply = fold.finish(out->out_head, out->err);
    if (!reply || reply->text != "done" || sent != 60000) st.SkipWithError("wrong reply");
  }
  st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(StreamReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void StreamLinesOnly(benchmark::State& st) {
  const auto bytes = static_cast<std::int64_t>(fs::file_size(stream_file()));
  for (auto _ : st) {
    StreamChild child = cat_child();
    std::size_t lines = 0;
    for (;;) {
      ChildRead r = child.next().take();
      if (r.kind != ChildRead::Kind::line) break;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(StreamLinesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawRead(benchmark::State& st) {
  const auto bytes = static_cast<std::int64_t>(fs::file_size(stream_file()));
  std::vector<char> buf(1 << 16);
  for (auto _ : st) {
    std::string cmd = "/bin/cat '" + stream_file().string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::size_t total = 0;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) total += n;
    ::pclose(f);
    benchmark::DoNotOptimize(total);
  }
  st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// A core state with its Mayor, a tool that answers at once, the endpoint and
// a registered run.
struct Endpoint {
  std::shared_ptr<CoreState> state;
  std::unique_ptr<McpRegistration> reg;
  std::uint16_t port = 0;

  Endpoint() {
    fs::path root = fs::temp_directory_path() / ("dunmir-mcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "workspaces");
    std::ofstream(root / "settings.toml") << "daily_budget = 1000000.0\n";
    CoreStateInit init;
    init.paths = Paths::under(root);
    state = CoreState::create(db::open_memory_database().take(), std::move(init));
    (void)current_settings(*state);
    std::int64_t mayor, session;
    {
      auto db = state->lock_db();
      std::int64_t vorlen = db::insert_vorlen(*db, "Mill", 0, 0).take();
      mayor =
          db::insert_agent(*db, vorlen, "mayor", "Mayor", "Lead.", "claude-code:sonnet", {}, true)
              .take();
      session = db::current_session(*db, mayor).take();
    }
    agents::ToolServices tools;
    tools.run_tool = [](const std::shared_ptr<CoreState>&, const db::Agent&, std::string_view,
                        const Json& input, const std::vector<std::int64_t>&,
                        const CancelToken&) -> Result<tools::ToolOutput> {
      return tools::ToolOutput{input.value("text", std::string()), std::nullopt, false};
    };
    agents::set_tool_services(std::move(tools));
    port = ensure_mcp_endpoint(state).take();
    reg = register_mcp_run(mcp_hub(*state), McpRun{{}, {}, mayor, session, CancelToken()}).take();
  }
};

void round_trips(benchmark::State& st, const std::string& body, const std::string& expect) {
  static Endpoint ep;
  httplib::Client client("127.0.0.1", ep.port);
  client.set_keep_alive(true);
  // Without it this client sends each request in two writes, and the second
  // waits for the endpoint's delayed acknowledgement (about 40 ms on
  // loopback): the client's time, not the endpoint's.
  client.set_tcp_nodelay(true);
  httplib::Headers auth = {{"Authorization", "Bearer " + ep.reg->token()}};
  for (auto _ : st) {
    auto res = client.Post("/mcp", auth, body, "application/json");
    if (!res || res->status != 200 || res->body.find(expect) == std::string::npos) {
      st.SkipWithError("wrong answer");
      break;
    }
  }
}

void EndpointPing(benchmark::State& st) {
  round_trips(st, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"("result":{})");
}
BENCHMARK(EndpointPing)->Unit(benchmark::kMicrosecond)->UseRealTime();

void EndpointToolCall(benchmark::State& st) {
  round_trips(
      st,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
      R"("text":"hi")");
}
BENCHMARK(EndpointToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorlen::claude_code
