// Decoding large recorded model streams: the event-stream decoder alone and
// the two clients' whole stream readers (events folded into a reply, text
// forwarded), fed 16 KiB pieces as a network read would. The Compare cases
// run the npm package eventsource-parser under Node on the same bytes in the
// same run and report both throughputs and their ratio (ours / theirs).
//
// The streams are made here from a fixed seed: an Anthropic reply of 60,000
// text deltas (a few with non-ASCII text, CR LF line ends on a tenth of the
// events) with a tool call built from 2,000 input pieces, and a
// chat-completions reply of 60,000 content chunks and a tool call, both
// about 8 MB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/base/json.h"
#include "core/providers/anthropic.h"
#include "core/providers/openai.h"
#include "core/providers/sse.h"

using namespace vorlen;
using namespace vorlen::providers;

namespace {

constexpr std::size_t kPiece = 16 * 1024;
constexpr int kDeltas = 60'000;

std::string word(std::mt19937& rng) {
  static const char* words[] = {"the",   "village", "mayor", "asked",   "for",     "a",
                                "short", "note",    "about", "harvest", "café",    "naïve",
                                "road",  "stone",   "→",     "lumber",  "festival"};
  return words[rng() % (sizeof words / sizeof *words)];
}

std::string piece_text(std::mt19937& rng) {
  std::string s;
  int n = 2 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += word(rng) + " ";
  return s;
}

std::string event(std::string_view type, const Json& data, bool crlf) {
  std::string eol = crlf ? "\r\n" : "\n";
  return "event: " + std::string(type) + eol + "data: " + data.dump() + eol + eol;
}

const std::string& anthropic_stream() {
  static const std::string s = [] {
    std::mt19937 rng(7);
    std::string out;
    out += event("message_start",
                 {{"type", "message_start"},
                  {"message",
                   {{"id", "msg_1"},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", "claude-x"},
                    {"content", Json::array()},
                    {"usage", {{"input_tokens", 900}, {"output_tokens", 1}}}}}},
                 false);
    out += event("content_block_start",
                 {{"type", "content_block_start"},
                  {"index", 0},
                  {"content_block", {{"type", "text"}, {"text", ""}}}},
                 false);
    for (int i = 0; i < kDeltas; ++i) {
      out += event("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "text_delta"}, {"text", piece_text(rng)}}}},
                   i % 10 == 0);
    }
    out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}, false);
    out += event(
        "content_block_start",
        {{"type", "content_block_start"},
         {"index", 1},
         {"content_block",
          {{"type", "tool_use"}, {"id", "t1"}, {"name", "write_file"}, {"input", Json::object()}}}},
        false);
    std::string input =
        Json{{"path", "notes/harvest.md"}, {"body", std::string(40'000, 'x')}}.dump();
    for (std::size_t at = 0; at < input.size(); at += 20) {
      out +=
          event("content_block_delta",
                {{"type", "content_block_delta"},
                 {"index", 1},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", input.substr(at, 20)}}}},
                false);
    }
    out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 1}}, false);
    out += event("message_delta",
                 {{"type", "message_delta"},
                  {"delta", {{"stop_reason", "tool_use"}}},
                  {"usage", {{"output_tokens", 61234}}}},
                 false);
    out += event("message_stop", {{"type", "message_stop"}}, false);
    return out;
  }();
  return s;
}

std::string chunk(const Json& delta) {
  Json c = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"model", "m"},
      {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
  return "data: " + c.dump() + "\n\n";
}

const std::string& chat_stream() {
  static const std::string s = [] {
    std::mt19937 rng(11);
    std::string out;
    for (int i = 0; i < kDeltas; ++i) out += chunk({{"content", piece_text(rng)}});
    std::string args =
        Json{{"path", "notes/harvest.md"}, {"body", std::string(40'000, 'x')}}.dump();
    out +=
        chunk({{"tool_calls",
                Json::array(
                    {{{"index", 0}, {"id", "call_1"}, {"function", {{"name", "write_file"}}}}})}});
    for (std::size_t at = 0; at < args.size(); at += 20) {
      out += chunk(
          {{"tool_calls",
            Json::array({{{"index", 0}, {"function", {{"arguments", args.substr(at, 20)}}}}})}});
    }
    out += "data: " +
           Json{{"choices", Json::array()},
                {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 61234}}}}
               .dump() +
           "\n\n";
    out += "data: [DONE]\n\n";
    return out;
  }();
  return s;
}

template <class F>
void in_pieces(const std::string& bytes, F&& take) {
  for (std::size_t at = 0; at < bytes.size(); at += kPiece)
    take(std::string_view(bytes).substr(at, kPiece));
}

std::size_t split(const std::string& bytes, SseDecoder::Framing framing) {
  SseDecoder d(framing);
  std::size_t n = 0;
  in_pieces(bytes, [&](std::string_view p) {
    d.feed(p, [&](std::string_view) {
      ++n;
      return true;
    });
  });
  return n;
}

void BM_Split(benchmark::State& state, const std::string& (*stream)(),
              SseDecoder::Framing framing) {
  const std::string& bytes = stream();
  for (auto _ : state) benchmark::DoNotOptimize(split(bytes, framing));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_Split, anthropic, anthropic_stream, SseDecoder::Framing::Events)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Split, chat, chat_stream, SseDecoder::Framing::Lines)
    ->Unit(benchmark::kMillisecond);

void BM_AnthropicStream(benchmark::State& state) {
  const std::string& bytes = anthropic_stream();
  for (auto _ : state) {
    auto [tx, rx] = channel<std::string>();
    std::optional<StreamSender> stream(std::move(tx));
    AnthropicStreamReader reader;
    in_pieces(bytes, [&](std::string_view p) { reader.feed(p, stream); });
    auto reply = reader.finish("claude-x");
    benchmark::DoNotOptimize(reply);
    if (!reply.ok() || reply->blocks.size() != 2 ||
        rx.size() != static_cast<std::size_t>(kDeltas)) {
      state.SkipWithError("the stream did not decode as expected");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond);

void BM_ChatStream(benchmark::State& state) {
  const std::string& bytes = chat_stream();
  for (auto _ : state) {
    auto [tx, rx] = channel<std::string>();
    std::optional<StreamSender> stream(std::move(tx));
    ChatStreamReader reader;
    in_pieces(bytes, [&](std::string_view p) { reader.feed(p, stream); });
    ModelReply reply = read_chat_reply(finish_stream(reader.state()));
    benchmark::DoNotOptimize(reply);
    // Stopped without an error: the stream ended on "[DONE]".
    if (!reader.stopped() || reader.error() || reply.blocks.size() != 2 ||
        rx.size() != static_cast<std::size_t>(kDeltas)) {
      state.SkipWithError("the stream did not decode as expected");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ChatStream)->Unit(benchmark::kMillisecond);

// ---- Against eventsource-parser under Node ----

struct NodeRun {
  double bytes = 0;
  double seconds = 0;
  long events = 0;
};

std::optional<NodeRun> run_node(const std::string& bytes, const char* name, int passes,
                                const char* mode) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "dunmir-sse-bench";
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / (std::string(name) + ".sse");
  std::ofstream(file, std::ios::binary) << bytes;
  std::string cmd = std::string("node '") + VORLEN_BENCH_SOURCE_DIR + "/sse_parser_bench.mjs' '" +
                    file.string() + "' " + std::to_string(kPiece) + " " + std::to_string(passes) +
                    " " + mode;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char line[512] = {0};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  int rc = ::pclose(p);
  if (!got || rc != 0) return std::nullopt;
  auto v = try_parse_json(line);
  if (!v || !v->is_object()) return std::nullopt;
  return NodeRun{(*v)["bytes"].get<double>(), (*v)["seconds"].get<double>(),
                 (*v)["events"].get<long>()};
}

// Our time for `passes` runs of `body`, after one warm-up run.
template <class F>
double seconds_for(int passes, F&& body) {
  body();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Compare(benchmark::State& state, const std::string& (*stream)(),
                SseDecoder::Framing framing, const char* name, bool json) {
  const std::string& bytes = stream();
  constexpr int kPasses = 10;
  for (auto _ : state) {
    auto node = run_node(bytes, name, kPasses, json ? "json" : "split");
    if (!node) {
      state.SkipWithError("node or eventsource-parser is missing (run scripts/setup.sh)");
      return;
    }
    double ours = seconds_for(kPasses, [&] {
      if (!json) {
        benchmark::DoNotOptimize(split(bytes, framing));
        return;
      }
      // Cut and parse every event's data, as the reference does in "json".
      SseDecoder d(framing);
      std::size_t n = 0;
      in_pieces(bytes, [&](std::string_view p) {
        d.feed(p, [&](std::string_view payload) {
          if (payload != "[DONE]") n += Json::parse(payload, nullptr, false).size();
          return true;
        });
      });
      benchmark::DoNotOptimize(n);
    });
    state.SetIterationTime(ours / kPasses);
    double mb = static_cast<double>(bytes.size()) * kPasses / 1e6;
    state.counters["ours_MBps"] = mb / ours;
    state.counters["node_MBps"] = node->bytes / 1e6 / node->seconds;
    state.counters["ratio"] = (mb / ours) / (node->bytes / 1e6 / node->seconds);
    state.counters["events"] = static_cast<double>(node->events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_Compare, anthropic_split, anthropic_stream, SseDecoder::Framing::Events,
                  "anthropic", false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compare, chat_split, chat_stream, SseDecoder::Framing::Lines, "chat", false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compare, anthropic_json, anthropic_stream, SseDecoder::Framing::Events,
                  "anthropic", true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compare, chat_json, chat_stream, SseDecoder::Framing::Lines, "chat", true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
