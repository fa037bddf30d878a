// What the two motion tests see in a room, on frames made here as the
// emulated camera draws them: a still texture with fine detail off the
// JPEG block grid, the sensor's noise (a normal deviate per pixel and
// frame) and a walker (an upright block three times as high as wide, 40
// grey levels darker than the room, a third of the frame further at each
// frame of a pair), seen through YUYV or through colour Motion-JPEG (4:2:2,
// encoded with libjpeg, decoded by the program's own decoder) at a
// quality. Prints, for the mean test above the build's threshold and the
// share test above SHARE per cent: false alarms per hour on still rooms
// (evenly lit, half in the dark, with a dark strip, through a gain step),
// walkers seen per pass, and the CPU time each test takes per second of
// watching (one pair a second).
// Usage: detection_bench [PAIRS]   (still pairs per room, default 3600)
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

// After cstdio, which it needs.
#include <jpeglib.h>

#include <opencv2/core.hpp>

#include "camera.h"
#include "config.h"
#include "motion.h"

// The share test's setting, as the README recommends it for a small
// intruder.
static const double SHARE = 0.5;
static const double CONTRAST = 40;
static const int WALKER_PAIRS = 10;
// Each still room is a pool of this many frames, each with noise of its
// own; its pairs are drawn from the pool at random.
static const int POOL = 48;

// How a room's frames reach the program: 0 for YUYV, else Motion-JPEG at
// that quality.
static const int QUALITIES[] = {0, 60, 80, 95};

static double hashed(uint32_t h)
{
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h % 2001) / 1000.0 - 1;
}

// The room's still picture at a size, as the emulated camera draws it:
// patches of 8x8 pixels off the block grid and fine detail, at 20 % about
// the level 120, and the share `dark` of the width on the right at 2/7 of
// the light.
static cv::Mat room(cv::Size size, double dark = 0)
{
    cv::Mat texture(size, CV_32F);
    const int dark_x = static_cast<int>(size.width * (1 - dark) + 0.5);
    for (int y = 0; y < size.height; y++)
        for (int x = 0; x < size.width; x++) {
            double patch = hashed(((x + 3) / 8) * 73856093u ^ ((y + 5) / 8) * 19349663u);
            double fine = hashed(x * 83492791u ^ y * 2654435761u);
            double light = x < dark_x ? 120 : 120 * 2.0 / 7;
            double v = light * (1 + 0.2 * (0.6 * patch + 0.4 * fine));
            texture.at<float>(y, x) = static_cast<float>(v);
        }
    return texture;
}

// The noise of a pixel of the room: `noise` where it is lit, 3.5 times that
// in the dark (noise grows as the light falls).
static cv::Mat noise_scale(const cv::Mat &texture, double dark)
{
    cv::Mat scale(texture.size(), CV_32F, cv::Scalar(1));
    const int dark_x = static_cast<int>(texture.cols * (1 - dark) + 0.5);
    if (dark_x < texture.cols)
        scale(cv::Rect(dark_x, 0, texture.cols - dark_x, texture.rows)).setTo(3.5);
    return scale;
}

// The grey frame as the camera at that quality hands it over: a colour
// Motion-JPEG of it decoded as the program decodes, or (0) itself in BGR.
static void through_camera(const cv::Mat &grey, int quality, cv::Mat &out)
{
    if (quality == 0) {
        cv::merge(std::vector<cv::Mat>{grey, grey, grey}, out);
        return;
    }
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    std::vector<unsigned char> row(grey.cols * 3, 128);
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &jpeg, &size);
    c.image_width = grey.cols;
    c.image_height = grey.rows;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        const unsigned char *y = grey.ptr<unsigned char>(static_cast<int>(c.next_scanline));
        for (int x = 0; x < grey.cols; x++)
            row[3 * x] = y[x];
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (!decode_jpeg(jpeg, size, static_cast<unsigned long>(grey.total()), out)) {
        fprintf(stderr, "detection_bench: a JPEG of its own does not decode\n");
        exit(1);
    }
    free(jpeg);
}

// A frame of the room with its noise and, when share > 0, the walker at x.
static void frame_of(const cv::Mat &texture, const cv::Mat &scale, double noise, double share,
                     int x, int quality, cv::RNG &rng, cv::Mat &out)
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
        grey += deviates.mul(scale);
    }
    cv::Mat bytes;
    grey.convertTo(bytes, CV_8U);
    through_camera(bytes, quality, out);
}

// "YUYV", or "MJPG" and the quality.
static const char *camera_name(int quality)
{
    static char name[16];
    if (quality == 0)
        return "YUYV";
    snprintf(name, sizeof name, "MJPG %d", quality);
    return name;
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

// A pool of still frames of the room.
static std::vector<cv::Mat> pool_of(const cv::Mat &texture, const cv::Mat &scale, double noise,
                                    int quality, cv::RNG &rng)
{
    std::vector<cv::Mat> pool(POOL);
    for (cv::Mat &frame : pool)
        frame_of(texture, scale, noise, 0, 0, quality, rng, frame);
    return pool;
}

// Judges pairs drawn from the pool at random: the false alarms of each
// test.
static void count_alarms(const std::vector<cv::Mat> &pool, int pairs, cv::RNG &rng, int *mean,
                         int *share)
{
    for (int i = 0; i < pairs; i++) {
        int a = rng.uniform(0, POOL), b = (a + rng.uniform(1, POOL)) % POOL;
        verdicts v = judge(pool[b], pool[a]);
        *mean += v.mean;
        *share += v.share;
    }
}

// A still room: the share test is given 16 pairs of it first (of noise
// `before`: a gain step when it differs), then pairs of noise `noise`.
static void still_room(const char *light, double dark, double before, double noise, int quality,
                       int pairs)
{
    const cv::Mat texture = room(cv::Size(640, 480), dark), scale = noise_scale(texture, dark);
    cv::RNG rng(2);
    int mean = 0, share = 0, unused = 0;

    count_alarms(pool_of(texture, scale, before, quality, rng), 16, rng, &unused, &unused);
    count_alarms(pool_of(texture, scale, noise, quality, rng), pairs, rng, &mean, &share);
    char noises[32];
    if (before != noise)
        snprintf(noises, sizeof noises, "%g to %g", before, noise);
    else
        snprintf(noises, sizeof noises, "%g", noise);
    printf("| %s | %s | %s | %.0f | %.0f |\n", camera_name(quality), light, noises,
           mean * 3600.0 / pairs, share * 3600.0 / pairs);
}

static void still_rooms(int pairs)
{
    printf("\nStill room, 640x480, %d pairs per room (%.1f hours of watching), drawn from %d "
           "frames of each\n",
           pairs, pairs / 3600.0, POOL);
    printf("| camera | light | noise | mean test (above %g): false alarms per hour | "
           "share test (above %g %%) |\n",
           threshold, SHARE);
    printf("|---|---|---|---|---|\n");
    for (int quality : QUALITIES) {
        for (double noise : {0.0, 2.0, 6.0, 8.0})
            still_room("even", 0, noise, noise, quality, pairs);
        still_room("half dark", 0.5, 2, 2, quality, pairs);
        still_room("dark strip of 4 %", 0.04, 2, 2, quality, pairs);
        still_room("gain step", 0, 2, 7, quality, pairs);
    }
}

static void walkers()
{
    const cv::Mat texture = room(cv::Size(640, 480)), scale = noise_scale(texture, 0);
    cv::RNG rng(3);
    cv::Mat a, b;

    printf("\nWalker, 640x480, contrast %g, a third of the frame per second: pairs seen of %d\n",
           CONTRAST, WALKER_PAIRS);
    printf("(in noise 6 and 8 the mean test alarms at every pair, walker or not)\n");
    printf("| camera | walker (%% of the frame) | noise | mean test | share test |\n");
    printf("|---|---|---|---|---|\n");
    for (int quality : QUALITIES)
        for (double noise : {0.0, 2.0, 6.0, 8.0})
            for (double share : {1.0, 2.0, 5.0, 10.0}) {
                int mean = 0, seen = 0, unused = 0;
                const std::vector<cv::Mat> still = pool_of(texture, scale, noise, quality, rng);
                count_alarms(still, 16, rng, &unused, &unused);
                for (int i = 0; i < WALKER_PAIRS; i++) {
                    int x = rng.uniform(0, texture.cols);
                    frame_of(texture, scale, noise, share, x, quality, rng, a);
                    frame_of(texture, scale, noise, share, x + texture.cols / 3, quality, rng, b);
                    verdicts v = judge(b, a);
                    mean += v.mean;
                    seen += v.share;
                }
                printf("| %s | %g | %g | %d | %d |\n", camera_name(quality), share, noise, mean,
                       seen);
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
        const cv::Mat texture = room(size), scale = noise_scale(texture, 0);
        cv::RNG rng(4);
        cv::Mat a, b;
        pair_figures figures;
        double mean_ms = 0, share_ms = 0, sink = 0;
        const int rounds = size.width > 1000 ? 200 : 1000;
        frame_of(texture, scale, 4, 0, 0, 0, rng, a);
        frame_of(texture, scale, 4, 0, 0, 0, rng, b);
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
