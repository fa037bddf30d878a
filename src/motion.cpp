#include "motion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

#include "config.h"
#include "mask.h"

// The built-in mask is scaled to the frame, each pixel taking the mask's
// pixel nearest to its place.
const cv::Mat &watched_pixels(cv::Size size)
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

// What a pair gives in one cell: the sum of the differences of channel 0
// (current minus previous) over its watched pixels, the sums of their
// sizes and of their squares, how many passed the cell's level, and how
// many were watched.
struct cell_sums {
    long difference, size, squares, over, watched;
};

// The share test's cells, kept from pair to pair for frames of one size:
// the spread of the difference of two frames that noise gives in each
// cell (the standard deviation of the difference, 0 before the first
// pair), whether it was learnt from a pair yet, and each cell's sums of
// the pair under way.
static struct {
    cv::Size frames;
    bool learnt;
    int cols, rows;
    std::vector<float> spread;
    std::vector<cell_sums> sums;
} cells;

static double level_of(float spread)
{
    return std::max(LEVEL_MIN, NOISE_WIDTHS * spread);
}

#if CV_SIMD128
// Channel 0 of 16 pixels of so many channels (1, 3 or 4) from p.
static cv::v_uint8x16 load_first(const uchar *p, int channels)
{
    cv::v_uint8x16 first, second, third, fourth;

    if (channels == 1)
        return cv::v_load(p);
    if (channels == 3)
        cv::v_load_deinterleave(p, first, second, third);
    else
        cv::v_load_deinterleave(p, first, second, third, fourth);
    return first;
}
#endif

#if CV_SIMD128
// One cell's sums of whole rows of 16 pixels, in vectors: signed
// differences, their sizes, their squares, how many passed the level, how
// many were watched (16 rows fit each lane).
struct cell_vectors {
    cv::v_int16x8 difference;
    cv::v_uint16x8 size;
    cv::v_int32x4 squares;
    cv::v_uint8x16 over, count;
};

// Adds the 16 pixels of one row of a cell (channel 0 of a and b, with
// so many channels, and their mask w: 255 where watched, or none).
static void add_cell_row(cell_vectors *sums, const uchar *a, const uchar *b, const uchar *w,
                         int step, cv::v_uint8x16 level)
{
    const cv::v_uint8x16 one = cv::v_setall_u8(1);
    cv::v_uint8x16 in = w ? cv::v_load(w) : cv::v_setall_u8(255);
    cv::v_uint8x16 va = load_first(a, step) & in, vb = load_first(b, step) & in;
    cv::v_uint8x16 magnitude = cv::v_absdiff(va, vb);
    cv::v_uint16x8 a_low, a_high, b_low, b_high, m_low, m_high;
    cv::v_expand(va, a_low, a_high);
    cv::v_expand(vb, b_low, b_high);
    cv::v_expand(magnitude, m_low, m_high);
    cv::v_int16x8 d_low = cv::v_reinterpret_as_s16(a_low) - cv::v_reinterpret_as_s16(b_low),
                  d_high = cv::v_reinterpret_as_s16(a_high) - cv::v_reinterpret_as_s16(b_high);
    sums->difference += d_low + d_high;
    sums->size += m_low + m_high;
    sums->squares += cv::v_dotprod(d_low, d_low) + cv::v_dotprod(d_high, d_high);
    sums->over += (magnitude > level) & one;
    sums->count += in & one;
}

static cell_sums reduced(const cell_vectors &sums)
{
    return {cv::v_reduce_sum(sums.difference), cv::v_reduce_sum(sums.size),
            cv::v_reduce_sum(sums.squares), cv::v_reduce_sum(sums.over),
            cv::v_reduce_sum(sums.count)};
}

// Sums the cells of rows [top, bottom) that are whole vectors wide, row
// by row across them all, as the frames lie in memory; returns how many
// cells of the row it summed (the rest are left to sum_cell).
static int sum_cell_row(const cv::Mat &a, const cv::Mat &b, const cv::Mat &w, int top, int bottom,
                        cell_sums *row_cells, const float *spread)
{
    static std::vector<cell_vectors> vectors;
    static std::vector<cv::v_uint8x16> levels;
    const int step = a.channels(), whole = SHARE_CELL == 16 ? a.cols / 16 : 0;

    if (step != 1 && step != 3 && step != 4)
        return 0;
    vectors.assign(whole, cell_vectors{cv::v_setzero_s16(), cv::v_setzero_u16(),
                                       cv::v_setzero_s32(), cv::v_setzero_u8(),
                                       cv::v_setzero_u8()});
    levels.resize(whole);
    for (int c = 0; c < whole; c++)
        levels[c] = cv::v_setall_u8(static_cast<uchar>(std::min(255.0, level_of(spread[c]))));
    for (int y = top; y < bottom; y++) {
        const uchar *pa = a.ptr<uchar>(y), *pb = b.ptr<uchar>(y);
        const uchar *pw = w.empty() ? nullptr : w.ptr<uchar>(y);
        for (int c = 0; c < whole; c++)
            add_cell_row(&vectors[c], pa + c * 16 * step, pb + c * 16 * step,
                         pw ? pw + c * 16 : nullptr, step, levels[c]);
    }
    for (int c = 0; c < whole; c++)
        row_cells[c] = reduced(vectors[c]);
    return whole;
}
#endif

// Sums one cell: the pixels [from, to) of rows [top, bottom) of channel 0
// of two frames a and b, over those watched (w: 255 where watched; empty:
// all), with the cell's level.
static cell_sums sum_cell(const cv::Mat &a, const cv::Mat &b, const cv::Mat &w, int top,
                          int bottom, int from, int to, int level)
{
    const int step = a.channels();
    cell_sums sums = {};

    for (int y = top; y < bottom; y++)
        for (int x = from; x < to; x++) {
            // A watched pixel is 255 in the mask, one left out 0.
            int in = w.empty() ? 1 : w.at<uchar>(y, x) >> 7;
            int d = (a.ptr<uchar>(y)[x * step] - b.ptr<uchar>(y)[x * step]) * in;
            int magnitude = std::abs(d);
            sums.difference += d;
            sums.size += magnitude;
            sums.squares += d * d;
            sums.over += magnitude > level;
            sums.watched += in;
        }
    return sums;
}

// Sums the cells of a pair of 8-bit frames of the cells' size, each with
// its level from its spread as kept.
static void sum_cells(const cv::Mat &current_image, const cv::Mat &previous_image)
{
    const cv::Mat &watched = watched_pixels(current_image.size());

    for (int r = 0; r < cells.rows; r++) {
        const int top = r * SHARE_CELL, bottom = std::min(current_image.rows, top + SHARE_CELL);
        const size_t first = static_cast<size_t>(r) * cells.cols;
        int c = 0;
#if CV_SIMD128
        c = sum_cell_row(current_image, previous_image, watched, top, bottom, &cells.sums[first],
                         &cells.spread[first]);
#endif
        for (; c < cells.cols; c++) {
            const int from = c * SHARE_CELL, to = std::min(current_image.cols, from + SHARE_CELL);
            cells.sums[first + c] =
                sum_cell(current_image, previous_image, watched, top, bottom, from, to,
                         static_cast<int>(level_of(cells.spread[first + c])));
        }
    }
}

// Cells for frames of this size; new ones (for a new size) have learnt no
// noise yet.
static void fit_cells(cv::Size size)
{
    if (cells.frames == size)
        return;
    cells.frames = size;
    cells.learnt = false;
    cells.cols = (size.width + SHARE_CELL - 1) / SHARE_CELL;
    cells.rows = (size.height + SHARE_CELL - 1) / SHARE_CELL;
    cells.spread.assign(static_cast<size_t>(cells.cols) * cells.rows, 0);
    cells.sums.resize(cells.spread.size());
}

// The spread of the difference that a cell's sums show: its standard
// deviation about the cell's mean, so that a change of the whole cell at
// once (a light) is no noise.
static float spread_of(const cell_sums &sums)
{
    double mean = static_cast<double>(sums.difference) / sums.watched;
    double variance = static_cast<double>(sums.squares) / sums.watched - mean * mean;
    return static_cast<float>(std::sqrt(std::max(0.0, variance)));
}

// Whether the picture in a cell moved: the mean of its differences stands
// out of what its noise gives to a mean of that many pixels, and is at
// least SHIFT_MIN grey levels.
static bool cell_moved(const cell_sums &sums, float spread)
{
    double shift = std::fabs(static_cast<double>(sums.difference) / sums.watched);
    return shift > std::max(SHIFT_MIN, SHIFT_WIDTHS * spread / std::sqrt(sums.watched));
}

static double median_of(std::vector<float> values)
{
    if (values.empty())
        return 0;
    auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

static bool same_format(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type();
}

bool changed_share(const cv::Mat &current_image, const cv::Mat &previous_image,
                   pair_figures *figures)
{
    long watched = 0, changed = 0, size = 0;
    std::vector<float> spreads;

    // The differences are counted on 8-bit frames, as cameras and images
    // give.
    if (!same_format(current_image, previous_image) || current_image.depth() != CV_8U)
        return false;
    fit_cells(current_image.size());
    // The first pair of a size has no noise to go by: the median of its
    // cells' own, which leaves out what moved in less than half of the
    // picture, stands for that of each cell.
    if (!cells.learnt) {
        cells.learnt = true;
        sum_cells(current_image, previous_image);
        for (const cell_sums &sums : cells.sums)
            if (sums.watched > 0)
                spreads.push_back(spread_of(sums));
        std::fill(cells.spread.begin(), cells.spread.end(), median_of(spreads));
        spreads.clear();
    }
    sum_cells(current_image, previous_image);
    for (size_t i = 0; i < cells.sums.size(); i++) {
        const cell_sums &sums = cells.sums[i];
        if (sums.watched == 0)
            continue;
        watched += sums.watched;
        size += sums.size;
        spreads.push_back(cells.spread[i]);
        if (cell_moved(sums, cells.spread[i]))
            changed += sums.over;
        else
            cells.spread[i] += NOISE_FOLLOW * (spread_of(sums) - cells.spread[i]);
    }
    double spread = median_of(spreads);
    // One frame's noise: the difference of two has sqrt(2) times its spread.
    figures->noise = spread / std::sqrt(2.0);
    figures->level = level_of(static_cast<float>(spread));
    figures->mean = watched > 0 ? static_cast<double>(size) / watched : 0;
    figures->share = watched > 0 ? 100.0 * changed / watched : 0;
    return true;
}

void mark_changed(const cv::Mat &current_image, const cv::Mat &previous_image, cv::Mat &marks)
{
    marks = cv::Mat::zeros(current_image.size(), CV_8UC1);
    if (!same_format(current_image, previous_image) || current_image.depth() != CV_8U ||
        cells.frames != current_image.size() || !cells.learnt)
        return;
    const cv::Mat &watched = watched_pixels(current_image.size());
    const int step = current_image.channels();
    sum_cells(current_image, previous_image);
    for (int y = 0; y < current_image.rows; y++) {
        const unsigned char *a = current_image.ptr<unsigned char>(y);
        const unsigned char *b = previous_image.ptr<unsigned char>(y);
        unsigned char *mark = marks.ptr<unsigned char>(y);
        for (int x = 0; x < current_image.cols; x++) {
            const size_t cell = static_cast<size_t>(y / SHARE_CELL) * cells.cols + x / SHARE_CELL;
            const cell_sums &sums = cells.sums[cell];
            bool in = watched.empty() || watched.at<unsigned char>(y, x) != 0;
            const int level = static_cast<int>(level_of(cells.spread[cell]));
            if (in && sums.watched > 0 && cell_moved(sums, cells.spread[cell]) &&
                std::abs(a[x * step] - b[x * step]) > level)
                mark[x] = 255;
        }
    }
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
