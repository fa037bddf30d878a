// What the two motion tests see in a room, on frames made here as the
// emulated camera draws them: a still texture, the sensor's noise (a
// normal deviate per pixel and frame) and a walker (an upright block three
// times as high as wide, 40 grey levels darker than the room, a third of
// the frame further at each frame of a pair). Prints, for the mean test
// above the build's threshold and the share test above SHARE per cent:
// false alarms per hour on still rooms, walkers seen per pass, and the
// CPU time each test takes per second of watching (one pair a second).
// Usage: detection_bench [PAIRS]   (still pairs per noise, default 3600)
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "config.h"
#include "motion.h"

// The share test's setting, as the README recommends it for a small
// intruder.
static const double SHARE = 0.5;
static const double CONTRAST = 40;
static const int WALKER_PAIRS = 10;

// The room's still picture at a size: a texture of 8x8 blocks at 20 %
// about the level 120, in three channels.
static cv::Mat room(cv::Size size)
{
    cv::Mat blocks(size.height / 8 + 1, size.width / 8 + 1, CV_32F), out;
    cv::RNG rng(1);
    rng.fill(blocks, cv::RNG::UNIFORM, 120 * 0.8, 120 * 1.2);
    cv::Mat texture(size, CV_32F);
    for (int y = 0; y < size.height; y++)
        for (int x = 0; x < size.width; x++)
            texture.at<float>(y, x) = blocks.at<float>(y / 8, x / 8);
    return texture;
}

// A frame of the room with its noise and, when share > 0, the walker at x.
static void frame_of(const cv::Mat &texture, double noise, double share, int x, cv::RNG &rng,
                     cv::Mat &out)
{
    cv::Mat grey = texture.clone(), deviates(texture.size(), CV_32F);
    if (share > 0) {
        int w = static_cast<int>(std::sqrt(share / 100 * texture.total() / 3) + 0.5), h = 3 * w;
        int top = (texture.rows - h) / 2;
        for (int y = top; y < top + h; y++)
            for (int i = 0; i < w; i++)
                grey.at<float>(y, (x + i) % texture.cols) -= CONTRAST;
    }
    if (noise > 0) {
        rng.fill(deviates, cv::RNG::NORMAL, 0, noise);
        grey += deviates;
    }
    cv::Mat bytes;
    grey.convertTo(bytes, CV_8U);
    cv::merge(std::vector<cv::Mat>{bytes, bytes, bytes}, out);
}

struct verdicts {
    bool mean, share;
};

static verdicts judge(const cv::Mat &current, const cv::Mat &previous)
{
    pair_figures figures;
    changed_share(current, previous, &figures);
    return {mean_difference(current, previous) > threshold, figures.share > SHARE};
}

// Still pairs of the room first, so that the share test's noise is that
// of the room when it counts.
static void settle(const cv::Mat &texture, double noise, cv::RNG &rng)
{
    cv::Mat a, b;
    for (int i = 0; i < 16; i++) {
        frame_of(texture, noise, 0, 0, rng, a);
        frame_of(texture, noise, 0, 0, rng, b);
        judge(b, a);
    }
}

static void still_rooms(int pairs)
{
    const cv::Mat texture = room(cv::Size(640, 480));
    cv::RNG rng(2);
    cv::Mat a, b;

    printf("\nStill room, 640x480, %d pairs per noise (%.1f hours of watching)\n", pairs,
           pairs / 3600.0);
    printf("| noise | mean test (above %g): false alarms per hour | share test (above %g %%) |\n",
           threshold, SHARE);
    printf("|---|---|---|\n");
    for (double noise : {0.0, 2.0, 4.0, 6.0, 8.0}) {
        int mean = 0, share = 0;
        settle(texture, noise, rng);
        for (int i = 0; i < pairs; i++) {
            frame_of(texture, noise, 0, 0, rng, a);
            frame_of(texture, noise, 0, 0, rng, b);
            verdicts v = judge(b, a);
            mean += v.mean;
            share += v.share;
        }
        printf("| %g | %.0f | %.0f |\n", noise, mean * 3600.0 / pairs, share * 3600.0 / pairs);
    }
}

static void walkers()
{
    const cv::Mat texture = room(cv::Size(640, 480));
    cv::RNG rng(3);
    cv::Mat a, b;

    printf("\nWalker, 640x480, contrast %g, a third of the frame per second: pairs seen of %d\n",
           CONTRAST, WALKER_PAIRS);
    printf("(in noise 6 and 8 the mean test alarms at every pair, walker or not)\n");
    printf("| walker (%% of the frame) | noise | mean test | share test |\n");
    printf("|---|---|---|---|\n");
    for (double noise : {0.0, 2.0, 6.0, 8.0})
        for (double share : {1.0, 2.0, 5.0, 10.0}) {
            int mean = 0, seen = 0;
            settle(texture, noise, rng);
            for (int i = 0; i < WALKER_PAIRS; i++) {
                int x = rng.uniform(0, texture.cols);
                frame_of(texture, noise, share, x, rng, a);
                frame_of(texture, noise, share, x + texture.cols / 3, rng, b);
                verdicts v = judge(b, a);
                mean += v.mean;
                seen += v.share;
            }
            printf("| %g | %g | %d | %d |\n", share, noise, mean, seen);
        }
}

static double thread_cpu_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The CPU time of each test on a noisy pair, the two taking turns so that
// they meet the same machine.
static void cpu_cost()
{
    printf("\nCPU time of the test per second of watching (one pair a second), noise 4\n");
    printf("| frames | mean test | share test | share / mean |\n");
    printf("|---|---|---|---|\n");
    for (cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
        const cv::Mat texture = room(size);
        cv::RNG rng(4);
        cv::Mat a, b;
        pair_figures figures;
        double mean_ms = 0, share_ms = 0, sink = 0;
        const int rounds = size.width > 1000 ? 200 : 1000;
        frame_of(texture, 4, 0, 0, rng, a);
        frame_of(texture, 4, 0, 0, rng, b);
        for (int i = 0; i < rounds; i++) {
            double start = thread_cpu_ms();
            sink += mean_difference(b, a);
            double middle = thread_cpu_ms();
            changed_share(b, a, &figures);
            sink += figures.share;
            mean_ms += middle - start;
            share_ms += thread_cpu_ms() - middle;
        }
        printf("| %dx%d | %.3f ms | %.3f ms | %.2f |%s\n", size.width, size.height, mean_ms / rounds,
               share_ms / rounds, share_ms / mean_ms, sink < 0 ? " " : "");
    }
}

int main(int argc, char **argv)
{
    int pairs = argc > 1 ? atoi(argv[1]) : 3600;

    cv::setNumThreads(0);
    still_rooms(pairs > 0 ? pairs : 3600);
    walkers();
    cpu_cost();
    return 0;
}
