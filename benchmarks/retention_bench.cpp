// The cost of keeping the disk from filling, on a base directory of 200,000
// small snapshots across 30 day directories (made under the folder given as
// the first argument, /tmp by default): the check before a save while there
// is room, a round that makes room by removing about half of them, and a
// round of old days, which removes them all, a step at a time; and the
// longest step of such a round over a backlog of three days of a snapshot
// a second, and of a round that makes room over one such day, the longest
// the camera is left for each.
// The rounds print one line each; send standard output elsewhere and keep
// the figures with --benchmark_out.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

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

// The base directory with snapshots files of 100 bytes named as the alarm
// names them, spread evenly over days day directories.
static void make_base(int snapshots = SNAPSHOTS, int days = DAYS)
{
    std::string base = base_path();
    char path[256];
    static const char data[100] = {};

    mkdir(base.c_str(), 0755);
    for (int day = 1; day <= days; day++) {
        snprintf(path, sizeof path, "%s2026.3.%d", base.c_str(), day);
        mkdir(path, 0755);
    }
    for (int i = 0; i < snapshots; i++) {
        int day = i % days + 1, second = i / days;
        snprintf(path, sizeof path, "%s2026.3.%d/2026.3.%d_%d:%d:%d.%d.jpg", base.c_str(), day, day,
                 second / 3600, second / 60 % 60, second % 60, i % 1000000);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd == -1 || write(fd, data, sizeof data) != sizeof data || close(fd) == -1) {
            perror("retention_bench: cannot make the base directory");
            exit(1);
        }
    }
}

// Removes every snapshot of the base directory: a whole round of old days,
// past every day of it.
static void remove_all()
{
    while (remove_days_step(base_path().c_str(), 20270101)) {
    }
}

static unsigned long long available_bytes()
{
    struct statvfs fs;

    statvfs(base_path().c_str(), &fs);
    return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

static unsigned long long block_bytes()
{
    struct stat st;
    std::string first = base_path() + "2026.3.1/2026.3.1_0:0:0.0.jpg";

    stat(first.c_str(), &st);
    return static_cast<unsigned long long>(st.st_blocks) * 512;
}

// A whole round that makes room for min_free bytes, step by step; returns
// the longest step and counts the steps.
static double make_room(unsigned long long min_free, int *steps = nullptr)
{
    std::string base = base_path();
    double longest = 0;

    room_wanted(base.c_str(), min_free, 0);
    for (bool more = true; more;) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        more = room_step(base.c_str());
        clock_gettime(CLOCK_MONOTONIC, &end);
        longest = std::max(longest, end.tv_sec - start.tv_sec + (end.tv_nsec - start.tv_nsec) / 1e9);
        if (steps != nullptr)
            ++*steps;
    }
    return longest;
}

// With room to spare: a statvfs, and nothing else.
static void BM_SaveCheckWithRoom(benchmark::State &state)
{
    make_base();
    std::string base = base_path();
    for (auto _ : state)
        benchmark::DoNotOptimize(room_wanted(base.c_str(), 1024 * 1024, 100000));
    remove_all();
}

// A round that removes the oldest half of the snapshots to make room.
static void BM_MinFreeRound(benchmark::State &state)
{
    std::string base = base_path();
    for (auto _ : state) {
        state.PauseTiming();
        make_base();
        unsigned long long min_free = available_bytes() + SNAPSHOTS / 2 * block_bytes();
        state.ResumeTiming();
        make_room(min_free);
        state.PauseTiming();
        remove_all();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * SNAPSHOTS / 2);
}

// A round of old days that removes every snapshot, step by step.
static void BM_OldDaysRound(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        make_base();
        state.ResumeTiming();
        remove_all();
    }
    state.SetItemsProcessed(state.iterations() * SNAPSHOTS);
}

static double seconds(const struct timespec &t)
{
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Three days of a snapshot a second past the keeping time: the longest
// step, which is the longest the loop is kept from the camera, and the
// count of steps.
static void BM_LongestStepOfThreeDays(benchmark::State &state)
{
    double longest = 0;
    int steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        make_base(3 * 86400, 3);
        state.ResumeTiming();
        for (bool more = true; more; steps++) {
            struct timespec start, end;
            clock_gettime(CLOCK_MONOTONIC, &start);
            more = remove_days_step(base_path().c_str(), 20270101);
            clock_gettime(CLOCK_MONOTONIC, &end);
            longest = std::max(longest, seconds(end) - seconds(start));
        }
    }
    state.counters["longest_step_ms"] = longest * 1000;
    state.counters["steps"] = benchmark::Counter(steps, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * 3 * 86400);
}

// One day of a snapshot a second, of which a round that makes room removes
// the oldest 70 %: the longest step, the longest the loop is kept from the
// camera by it, and the count of steps.
static void BM_LongestRoomStepOfOneDay(benchmark::State &state)
{
    double longest = 0;
    int steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        make_base(86400, 1);
        unsigned long long min_free = available_bytes() + 86400 * 7 / 10 * block_bytes();
        state.ResumeTiming();
        longest = std::max(longest, make_room(min_free, &steps));
        state.PauseTiming();
        remove_all();
        state.ResumeTiming();
    }
    state.counters["longest_step_ms"] = longest * 1000;
    state.counters["steps"] = benchmark::Counter(steps, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * 86400 * 7 / 10);
}

BENCHMARK(BM_SaveCheckWithRoom);
BENCHMARK(BM_MinFreeRound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OldDaysRound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LongestStepOfThreeDays)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LongestRoomStepOfOneDay)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        folder = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
