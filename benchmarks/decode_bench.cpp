// Decoding a camera's Motion-JPEG frame: the alarm's own decoder, which
// knows a broken frame, beside OpenCV's, which the alarm used before. Both
// are libjpeg-turbo; the frame is a smooth colour picture with some
// texture, as a room gives, encoded by OpenCV at its default quality.
// Beside them, what a frame that declares a huge progressive picture costs
// before it is refused, and what the alarm adds to each decoded frame: the cells of the
// frame and the test for a tear against the frame before.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera.h"
#include "torn.h"

static std::vector<uchar> camera_jpeg(int width, int height, bool progressive = false)
{
    cv::Mat picture(height, width, CV_8UC3), texture(height, width, CV_8UC3);
    std::vector<uchar> jpeg;

    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / width, y * 255 / height, 128);
    cv::randn(texture, 0, 8);
    picture += texture;
    cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
    return jpeg;
}

static void BM_DecodeOwn(benchmark::State &state)
{
    std::vector<uchar> jpeg = camera_jpeg(state.range(0), state.range(1));
    unsigned long jpeg_pixels = state.range(0) * state.range(1);
    cv::Mat image;
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_jpeg(jpeg.data(), jpeg.size(), jpeg_pixels, image));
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

// A progressive frame of the camera's size whose header declares the
// size given: what the decoder spends before it refuses it, as a camera
// of 640x480.
static void BM_RefuseHuge(benchmark::State &state)
{
    std::vector<uchar> jpeg = camera_jpeg(640, 480, true);
    unsigned long jpeg_pixels = 640 * 480;
    cv::Mat image;
    for (size_t i = 2; i + 9 <= jpeg.size(); i++)
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc2) {
            jpeg[i + 5] = static_cast<uchar>(state.range(1) >> 8);
            jpeg[i + 6] = static_cast<uchar>(state.range(1));
            jpeg[i + 7] = static_cast<uchar>(state.range(0) >> 8);
            jpeg[i + 8] = static_cast<uchar>(state.range(0));
            break;
        }
    for (auto _ : state)
        if (decode_jpeg(jpeg.data(), jpeg.size(), jpeg_pixels, image))
            state.SkipWithError("a frame declaring a huge picture was decoded");
    state.SetItemsProcessed(state.iterations());
}

static void BM_TornCheck(benchmark::State &state)
{
    std::vector<uchar> jpeg = camera_jpeg(state.range(0), state.range(1));
    unsigned long jpeg_pixels = state.range(0) * state.range(1);
    cv::Mat image, cells, before;
    decode_jpeg(jpeg.data(), jpeg.size(), jpeg_pixels, image);
    cell_means(image, before);
    for (auto _ : state) {
        cell_means(image, cells);
        benchmark::DoNotOptimize(torn_apart(cells, before));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecodeOwn)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOpenCV)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefuseHuge)->Args({20000, 20000})->Args({65500, 65500})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TornCheck)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
