// The tool catalogue is built at the start of every run and again for every
// tool call: the cost of building it for an agent that holds every group,
// of serialising it as a model request carries it, and of the executor's
// check alone.
#include <benchmark/benchmark.h>

#include "core/tools/catalog.h"

namespace {

vorlen::db::Agent everything() {
  vorlen::db::Agent a;
  a.slug = "mayor";
  a.is_mayor = true;
  a.tools = {"files", "shell", "mail", "web", "library", "notes", "petition", "found"};
  return a;
}

void BM_ToolCatalogue(benchmark::State& state) {
  vorlen::db::Agent a = everything();
  for (auto _ : state) benchmark::DoNotOptimize(vorlen::tools::tool_catalogue(a));
}
BENCHMARK(BM_ToolCatalogue);

void BM_ToolCatalogueSerialised(benchmark::State& state) {
  vorlen::db::Agent a = everything();
  for (auto _ : state) {
    std::string out;
    for (const auto& t : vorlen::tools::tool_catalogue(a)) {
      out += t.name;
      out += t.description;
      out += vorlen::json_text(t.input_schema);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ToolCatalogueSerialised);

void BM_CatalogueCheck(benchmark::State& state) {
  vorlen::db::Agent a = everything();
  for (auto _ : state) benchmark::DoNotOptimize(vorlen::tools::catalogue_has(a, "build"));
}
BENCHMARK(BM_CatalogueCheck);

}  // namespace
