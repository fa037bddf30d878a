#include "motion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "config.h"
#include "mask.h"

// The standard deviation of a normal distribution over its median absolute
// deviation.
static const double SD_PER_MAD = 1.4826;

// The watched pixels at the frame's size: 255 where watched, 0 where not;
// empty when the whole frame is watched. The built-in mask is scaled to
// the frame, each pixel taking the mask's pixel nearest to its place.
static const cv::Mat &watched_pixels(cv::Size size)
{
    static cv::Mat watched;
    const int row_bytes = (mask_width + 7) / 8;

    if (mask_width == 0 || watched.size() == size)
        return watched;
    watched.create(size, CV_8UC1);
    for (int y = 0; y < size.height; y++) {
        const unsigned char *bits = mask_bits + static_cast<long>(y) * mask_height / size.height * row_bytes;
        unsigned char *row = watched.ptr<unsigned char>(y);
        for (int x = 0; x < size.width; x++) {
            int mx = static_cast<int>(static_cast<long>(x) * mask_width / size.width);
            row[x] = bits[mx / 8] >> (7 - mx % 8) & 1 ? 255 : 0;
        }
    }
    return watched;
}

double mean_difference(const cv::Mat &current_image, const cv::Mat &previous_image)
{
    // Kept from pair to pair: a new image of a frame's size each time
    // would be memory given back to the system and taken again, page by
    // page.
    static cv::Mat diff_image;

    cv::absdiff(current_image, previous_image, diff_image);
    return cv::mean(diff_image, watched_pixels(current_image.size()))[0];
}

// Counts, over the watched pixels of two 8-bit frames, each difference of
// channel 0 (current minus previous, from -255 to 255) at
// counts[difference + 255]. Neighbouring pixels mostly differ alike: each
// of four in a row has counts of its own, so that no count waits for the
// one before it to be stored.
static void count_differences(const cv::Mat &current_image, const cv::Mat &previous_image,
                              uint32_t counts[511])
{
    static uint32_t lanes[4][511];
    const cv::Mat &watched = watched_pixels(current_image.size());
    const int step = current_image.channels(), width = current_image.cols;

    memset(lanes, 0, sizeof lanes);
    for (int y = 0; y < current_image.rows; y++) {
        const unsigned char *a = current_image.ptr<unsigned char>(y);
        const unsigned char *b = previous_image.ptr<unsigned char>(y);
        int x = 0;
        if (watched.empty()) {
            for (; x + 4 <= width; x += 4)
                for (int lane = 0; lane < 4; lane++)
                    lanes[lane][255 + a[(x + lane) * step] - b[(x + lane) * step]]++;
            for (; x < width; x++)
                lanes[0][255 + a[x * step] - b[x * step]]++;
            continue;
        }
        // A watched pixel is 255 there, one left out 0: its top bit counts.
        const unsigned char *w = watched.ptr<unsigned char>(y);
        for (; x + 4 <= width; x += 4)
            for (int lane = 0; lane < 4; lane++)
                lanes[lane][255 + a[(x + lane) * step] - b[(x + lane) * step]] += w[x + lane] >> 7;
        for (; x < width; x++)
            lanes[0][255 + a[x * step] - b[x * step]] += w[x] >> 7;
    }
    for (int i = 0; i < 511; i++)
        counts[i] = lanes[0][i] + lanes[1][i] + lanes[2][i] + lanes[3][i];
}

// The point below which half of total lies, in a count of whole numbers
// from 0 (counts[0]) on, each standing for the values within half of it;
// those of 0 only from 0, as for distances.
static double median_of(const double *counts, int size, double total)
{
    double below = 0;

    for (int i = 0; i < size; i++) {
        if (below + counts[i] >= total / 2 && counts[i] > 0) {
            double from = i == 0 ? 0 : i - 0.5, width = i == 0 ? 0.5 : 1;
            return from + width * (total / 2 - below) / counts[i];
        }
        below += counts[i];
    }
    return 0;
}

// The spread of the differences that noise gives: the median distance of
// a difference from the median one, as a standard deviation. The median
// leaves out what moved while it is less than half of the picture, and a
// shift of the whole picture's brightness.
static double noise_of(const uint32_t counts[511], double total)
{
    double below = 0, distances[511] = {};
    int middle = 0;

    while (middle < 510 && below + counts[middle] < total / 2)
        below += counts[middle++];
    for (int i = 0; i < 511; i++)
        distances[std::abs(i - middle)] += counts[i];
    return SD_PER_MAD * median_of(distances, 511, total);
}

static bool same_format(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type();
}

bool changed_share(const cv::Mat &current_image, const cv::Mat &previous_image,
                   pair_figures *figures)
{
    // The spread of the difference of two frames that noise gives, as kept
    // from the pairs before; below this floor the level is LEVEL_MIN
    // whatever the noise, so from there it may rise at once.
    static double kept = -1;
    const double floor = LEVEL_MIN / NOISE_WIDTHS;
    uint32_t counts[511];
    double total = 0, changed = 0, sum = 0;

    // The differences are counted on 8-bit frames, as cameras and images
    // give.
    if (!same_format(current_image, previous_image) || current_image.depth() != CV_8U)
        return false;
    count_differences(current_image, previous_image, counts);
    for (int i = 0; i < 511; i++) {
        total += counts[i];
        sum += static_cast<double>(counts[i]) * std::abs(i - 255);
    }
    double spread = noise_of(counts, total);
    kept = kept < 0 ? spread : std::min(spread, NOISE_RISE_MAX * std::max(kept, floor));
    figures->level = std::max(LEVEL_MIN, NOISE_WIDTHS * kept);
    for (int i = 0; i < 511; i++)
        if (std::abs(i - 255) > figures->level)
            changed += counts[i];
    // One frame's noise: the difference of two has sqrt(2) times its spread.
    figures->noise = kept / std::sqrt(2.0);
    figures->mean = total > 0 ? sum / total : 0;
    figures->share = total > 0 ? 100 * changed / total : 0;
    return true;
}

bool judge_pair(const cv::Mat &current_image, const cv::Mat &previous_image,
                pair_figures *figures)
{
    if (motion_share != 0)
        return changed_share(current_image, previous_image, figures) &&
               figures->share > motion_share;
    if (!same_format(current_image, previous_image))
        return false;
    figures->mean = mean_difference(current_image, previous_image);
    // A mean that is not a number is no motion.
    return figures->mean > threshold;
}
