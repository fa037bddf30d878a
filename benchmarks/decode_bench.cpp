// Decoding a camera's Motion-JPEG frame: the alarm's own decoder, which
// knows a broken frame, beside OpenCV's, which the alarm used before. Both
// are libjpeg-turbo; the frame is a smooth colour picture with some
// texture, as a room gives, encoded by OpenCV at its default quality.
// Beside them, what the alarm adds to each decoded frame: the cells of the
// frame and the test for a tear against the frame before.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera.h"
#include "torn.h"

static std::vector<uchar> camera_jpeg(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC3), texture(height, width, CV_8UC3);
    std::vector<uchar> jpeg;

    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / width, y * 255 / height, 128);
    cv::randn(texture, 0, 8);
    picture += texture;
    cv::imencode(".jpg", picture, jpeg);
    return jpeg;
}

static void BM_DecodeOwn(benchmark::State &state)
{
    std::vector<uchar> jpeg = camera_jpeg(state.range(0), state.range(1));
    cv::Mat image;
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_jpeg(jpeg.data(), jpeg.size(), image));
    state.SetItemsProcessed(state.iterations());
}

static void BM_DecodeOpenCV(benchmark::State &state)
{
    std::vector<uchar> jpeg = camera_jpeg(state.range(0), state.range(1));
    cv::Mat image;
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::imdecode(jpeg, cv::IMREAD_COLOR, &image));
    state.SetItemsProcessed(state.iterations());
}

static void BM_TornCheck(benchmark::State &state)
{
    std::vector<uchar> jpeg = camera_jpeg(state.range(0), state.range(1));
    cv::Mat image, cells, before;
    decode_jpeg(jpeg.data(), jpeg.size(), image);
    cell_means(image, before);
    for (auto _ : state) {
        cell_means(image, cells);
        benchmark::DoNotOptimize(torn_apart(cells, before));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecodeOwn)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOpenCV)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TornCheck)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
