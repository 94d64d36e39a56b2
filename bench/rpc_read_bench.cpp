// What reading one request costs: the JSON text parsed and read into `Rpc`
// (what the phone path does per frame), the parse alone, and the reading of
// an already parsed value (what the desktop command does), for a small, a
// typical and a large request, plus a refused one.
#include <benchmark/benchmark.h>

#include <string>

#include "core/rpc/rpc.h"

namespace vorlen {
namespace {

std::string spots_request(int n) {
  std::string out = R"({"op":"place_existing","auto":true,"spots":[)";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "");
    out += R"({"thing":"cottage","agent_id":)" + std::to_string(i) + R"(,"x":)" +
           std::to_string(i * 1.5) + R"(,"z":-2.25,"rot":0.5})";
  }
  return out + "]}";
}

const std::string& request(int which) {
  static const std::string small = R"({"op":"chat","agent_id":12,"session_id":null})";
  static const std::string typical =
      R"({"op":"create_agent","name":"Hazel","role":"keeps the books","prompt":"Keep answers short.",)"
      R"("model":"claude-sonnet-4","tools":["files","web","library","notes"],"place":{"x":12.5,"z":-3,"rot":1.57}})";
  static const std::string settings =
      R"({"op":"save_settings","patch":{"theme":"dark","daily_budget":5,"budget_reset_hour":4,)"
      R"("time_of_day":"auto","usage_count":true,"unknown":{"a":[1,2,3]}}})";
  static const std::string large = spots_request(50);
  static const std::string refused = R"({"op":"attach","agent_id":"12","name":"a.png","data":""})";
  switch (which) {
    case 0: return small;
    case 1: return typical;
    case 2: return settings;
    case 3: return large;
    default: return refused;
  }
}

const char* kNames[] = {"chat", "create_agent", "save_settings", "place_existing_50", "refused"};

void BM_ReadRpcText(benchmark::State& state) {
  const std::string& text = request(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = read_rpc_text(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRpcText)->DenseRange(0, 4);

void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = request(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json v = Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_ParseOnly)->DenseRange(0, 4);

// Reading a parsed value consumes it, so each round reads a fresh copy; the
// copy alone is measured beside it.
void BM_ReadParsed(benchmark::State& state) {
  const Json parsed = Json::parse(request(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto r = read_rpc(Json(parsed));
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_ReadParsed)->DenseRange(0, 4);

void BM_CopyParsed(benchmark::State& state) {
  const Json parsed = Json::parse(request(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Json copy(parsed);
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_CopyParsed)->DenseRange(0, 4);

void BM_MatchOpName(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto op = match_op_name(kOpNames[i++ % kOpCount]);
    benchmark::DoNotOptimize(op);
  }
}
BENCHMARK(BM_MatchOpName);

}  // namespace
}  // namespace vorlen
