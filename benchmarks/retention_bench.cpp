// The cost of keeping the disk from filling, on a base directory of 200,000
// small snapshots across 30 day directories (made under the folder given as
// the first argument, /tmp by default): the check before a save while there
// is room, and a deletion round, which removes them all here.
// make_room prints one line per round; send standard output elsewhere and
// keep the figures with --benchmark_out.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "retention.h"

static const int DAYS = 30;
static const int SNAPSHOTS = 200000;
static std::string folder = "/tmp";

static std::string base_path()
{
    return folder + "/retention_bench/";
}

// The base directory with SNAPSHOTS files of 100 bytes named as the alarm
// names them, spread evenly over DAYS day directories.
static void make_base()
{
    std::string base = base_path();
    char path[256];
    static const char data[100] = {};

    mkdir(base.c_str(), 0755);
    for (int day = 1; day <= DAYS; day++) {
        snprintf(path, sizeof path, "%s2026.3.%d", base.c_str(), day);
        mkdir(path, 0755);
    }
    for (int i = 0; i < SNAPSHOTS; i++) {
        int day = i % DAYS + 1, second = i / DAYS;
        snprintf(path, sizeof path, "%s2026.3.%d/2026.3.%d_%d:%d:%d.%d.jpg", base.c_str(), day, day,
                 second / 3600, second / 60 % 60, second % 60, i % 1000000);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd == -1 || write(fd, data, sizeof data) != sizeof data || close(fd) == -1) {
            perror("retention_bench: cannot make the base directory");
            exit(1);
        }
    }
}

// With room to spare: a statvfs, and nothing else.
static void BM_SaveCheckWithRoom(benchmark::State &state)
{
    make_base();
    std::string base = base_path();
    for (auto _ : state)
        benchmark::DoNotOptimize(make_room(base.c_str(), 1024 * 1024, 100000));
    make_room(base.c_str(), ULLONG_MAX / 2, 0);
}

// A round that cannot reach its target: every snapshot is removed, oldest
// first, and every day directory with it.
static void BM_DeletionRound(benchmark::State &state)
{
    std::string base = base_path();
    for (auto _ : state) {
        state.PauseTiming();
        make_base();
        state.ResumeTiming();
        make_room(base.c_str(), ULLONG_MAX / 2, 0);
    }
    state.SetItemsProcessed(state.iterations() * SNAPSHOTS);
}

BENCHMARK(BM_SaveCheckWithRoom);
BENCHMARK(BM_DeletionRound)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        folder = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
