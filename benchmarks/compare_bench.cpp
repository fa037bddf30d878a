// The compare step of a frame pair (a new difference image, the absolute
// difference, the per-channel mean) beside copying the two frames once;
// the two motion tests side by side: the mean of the difference, and the
// share changed above the noise.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "cctv.h"
#include "motion.h"

static void frame_pair(int width, int height, cv::Mat &a, cv::Mat &b)
{
    a.create(height, width, CV_8UC3);
    b.create(height, width, CV_8UC3);
    cv::randu(a, 0, 256);
    cv::randu(b, 0, 256);
}

static void BM_CompareStep(benchmark::State &state)
{
    cv::Mat current_image, previous_image;
    frame_pair(state.range(0), state.range(1), current_image, previous_image);
    for (auto _ : state)
        benchmark::DoNotOptimize(is_motion(current_image, previous_image));
    state.SetBytesProcessed(state.iterations() * 2 * current_image.total() * current_image.elemSize());
}

// Two frames of one still grey scene, each with its own sensor noise of 4
// grey levels: the differences crowd a few values, as a camera's do.
static void noisy_pair(int width, int height, cv::Mat &a, cv::Mat &b)
{
    cv::Mat scene(height, width, CV_8UC3, cv::Scalar(120, 120, 120)), noise(height, width, CV_8UC3);
    cv::randn(noise, 0, 4);
    cv::add(scene, noise, a, cv::noArray(), CV_8U);
    cv::randn(noise, 0, 4);
    cv::add(scene, noise, b, cv::noArray(), CV_8U);
}

static void BM_MeanTest(benchmark::State &state)
{
    cv::Mat current_image, previous_image;
    noisy_pair(state.range(0), state.range(1), current_image, previous_image);
    for (auto _ : state)
        benchmark::DoNotOptimize(mean_difference(current_image, previous_image));
}

static void BM_ShareTest(benchmark::State &state)
{
    cv::Mat current_image, previous_image;
    pair_figures figures;
    noisy_pair(state.range(0), state.range(1), current_image, previous_image);
    for (auto _ : state) {
        changed_share(current_image, previous_image, &figures);
        benchmark::DoNotOptimize(figures.share);
    }
}

static void BM_MemcpyTwoFrames(benchmark::State &state)
{
    cv::Mat a, b;
    frame_pair(state.range(0), state.range(1), a, b);
    size_t size = a.total() * a.elemSize();
    std::vector<unsigned char> out(2 * size);
    for (auto _ : state) {
        memcpy(out.data(), a.data, size);
        memcpy(out.data() + size, b.data, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * size);
}

BENCHMARK(BM_CompareStep)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_MeanTest)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_ShareTest)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_MemcpyTwoFrames)->Args({640, 480})->Args({1920, 1080});
BENCHMARK_MAIN();
