// base64_encode on a 300 KB snapshot beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sendmail.h"

static const int SNAPSHOT_SIZE = 300 * 1024;

static std::vector<char> snapshot()
{
    std::vector<char> data(SNAPSHOT_SIZE);
    std::mt19937 random(300);
    for (char &c : data)
        c = static_cast<char>(random());
    return data;
}

static void BM_Base64Encode(benchmark::State &state)
{
    std::vector<char> data = snapshot();
    for (auto _ : state) {
        char *encoded = nullptr;
        benchmark::DoNotOptimize(base64_encode(data.data(), SNAPSHOT_SIZE, &encoded));
        free(encoded);
    }
    state.SetBytesProcessed(state.iterations() * SNAPSHOT_SIZE);
}

static void BM_Memcpy(benchmark::State &state)
{
    std::vector<char> data = snapshot();
    std::vector<char> out(SNAPSHOT_SIZE);
    for (auto _ : state) {
        memcpy(out.data(), data.data(), SNAPSHOT_SIZE);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * SNAPSHOT_SIZE);
}

BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_Memcpy);
BENCHMARK_MAIN();
