// Engine calls through the exported C boundary, as the application makes them.
#include <benchmark/benchmark.h>

#include "e2ee/veko_e2ee.h"

static void BM_RoundTripSmallRequest(benchmark::State& state) {
  const char* request = R"({"op":"status","state":{"version":1,"records":[]}})";
  for (auto _ : state) {
    char* reply = veko_e2ee_execute(request);
    benchmark::DoNotOptimize(reply);
    veko_e2ee_free(reply);
  }
}
BENCHMARK(BM_RoundTripSmallRequest);

BENCHMARK_MAIN();
