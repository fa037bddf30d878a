#include "torn.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

// Adds a row's bytes to their sums, 16 at a time where the machine has
// vectors of them.
static void add_row(const uchar *row, uint16_t *sums, int bytes)
{
    int i = 0;
#if CV_SIMD128
    for (; i + 16 <= bytes; i += 16) {
        cv::v_uint16x8 low, high;
        cv::v_expand(cv::v_load(row + i), low, high);
        cv::v_store(sums + i, cv::v_load(sums + i) + low);
        cv::v_store(sums + i + 8, cv::v_load(sums + i + 8) + high);
    }
#endif
    for (; i < bytes; i++)
        sums[i] = static_cast<uint16_t>(sums[i] + row[i]);
}

void cell_means(const cv::Mat &image, cv::Mat &cells)
{
    const int rows = (image.rows + CELL - 1) / CELL, cols = (image.cols + CELL - 1) / CELL;
    const int channels = image.channels(), bytes = image.cols * channels;
    // The sums of each byte of a row over the rows of a row of cells taken
    // (at most CELL / ROWS_APART of 255 each), down each column as the
    // bytes lie in memory; then each cell's run of them, channel by
    // channel.
    std::vector<uint16_t> columns(bytes);

    cells.create(rows, cols, CV_32FC(channels));
    for (int r = 0; r < rows; r++) {
        const int top = r * CELL, bottom = std::min(image.rows, top + CELL);
        int taken = 0;
        std::fill(columns.begin(), columns.end(), 0);
        for (int y = top; y < bottom; y += ROWS_APART, taken++)
            add_row(image.ptr<uchar>(y), columns.data(), bytes);
        float *out = cells.ptr<float>(r);
        for (int c = 0; c < cols; c++) {
            const int from = c * CELL, to = std::min(image.cols, from + CELL);
            for (int k = 0; k < channels; k++) {
                uint32_t sum = 0;
                for (int x = from; x < to; x++)
                    sum += columns[x * channels + k];
                out[c * channels + k] =
                    static_cast<float>(sum) / static_cast<float>(taken * (to - from));
            }
        }
    }
}

static double median_of(std::vector<float> values)
{
    auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The share of the cells of rows [from, to) of d that lie nearer to `own`
// than to `other`.
static double share_nearer(const cv::Mat &d, int from, int to, double own, double other)
{
    long nearer = 0;

    for (int r = from; r < to; r++) {
        const float *row = d.ptr<float>(r);
        for (int c = 0; c < d.cols; c++)
            nearer += std::fabs(row[c] - own) < std::fabs(row[c] - other);
    }
    return static_cast<double>(nearer) / (static_cast<double>(to - from) * d.cols);
}

// An offset from a row on: the difference d of the cells is one value
// above, another from row s to the last, but for row s - 1, where the tear
// may begin part way. Each row is told by the median of its cells; a split
// is worth a look when the medians above and below it differ by
// TEAR_LEAST, and it is a tear when nearly all cells of both parts lie
// nearer to their own part's median.
static bool offset_tear(const cv::Mat &d)
{
    std::vector<float> medians;
    cv::Mat means;

    // Rows whose means differ by less than a quarter of a tear have no
    // split: a still scene, a light, someone small.
    cv::reduce(d, means, 1, cv::REDUCE_AVG);
    double least, most;
    cv::minMaxLoc(means, &least, &most);
    if (most - least < TEAR_LEAST / 4)
        return false;

    for (int r = 0; r < d.rows; r++) {
        const float *row = d.ptr<float>(r);
        medians.push_back(static_cast<float>(median_of(std::vector<float>(row, row + d.cols))));
    }
    for (int s = 2; s < d.rows; s++) {
        double above = median_of(std::vector<float>(medians.begin(), medians.begin() + s - 1));
        double below = median_of(std::vector<float>(medians.begin() + s, medians.end()));
        if (std::fabs(below - above) < TEAR_LEAST)
            continue;
        if (share_nearer(d, 0, s - 1, above, below) >= TEAR_FIT &&
            share_nearer(d, s, d.rows, below, above) >= TEAR_FIT)
            return true;
    }
    return false;
}

// The share of the cells of rows [from, to) within FLAT_WITHIN of grey.
static double share_at(const cv::Mat &cells, int from, int to, double grey)
{
    long at = 0;

    for (int r = from; r < to; r++) {
        const float *row = cells.ptr<float>(r);
        for (int c = 0; c < cells.cols; c++)
            at += std::fabs(row[c] - grey) <= FLAT_WITHIN;
    }
    return static_cast<double>(at) / (static_cast<double>(to - from) * cells.cols);
}

// One grey from a row on: the rows of `after` from the last up are all of
// the last row's grey, from row s on, and the rows above s - 1 are not,
// nor were those rows so in `before`.
static bool flat_tear(const cv::Mat &after, const cv::Mat &before)
{
    const int last = after.rows - 1;
    const double grey = median_of(std::vector<float>(after.ptr<float>(last),
                                                     after.ptr<float>(last) + after.cols));
    int s = after.rows;

    while (s > 0 && share_at(after, s - 1, s, grey) >= TEAR_FIT)
        s--;
    return s >= 2 && s < after.rows && share_at(after, 0, s - 1, grey) < 0.5 &&
           share_at(before, s, after.rows, grey) < 0.5;
}

// The share of the cells of row r of `changed` (1 where a cell changed).
static double share_changed(const cv::Mat &changed, int r)
{
    return static_cast<double>(cv::countNonZero(changed.row(r))) / changed.cols;
}

// The most columns side by side of rows [from, rows) of `changed` that
// stayed still there: at most 1 - TEAR_FIT of their cells changed.
static int longest_still_run(const cv::Mat &changed, int from)
{
    const int rows = changed.rows - from;
    int run = 0, longest = 0;

    for (int c = 0; c < changed.cols; c++) {
        int moved = cv::countNonZero(changed(cv::Range(from, changed.rows), cv::Range(c, c + 1)));
        run = moved <= (1 - TEAR_FIT) * rows ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Wrong blocks from a row on, in the cells that changed by TEAR_LEAST in
// some channel: still over the rows above s - 1 (at most 1 - TEAR_FIT of
// each row's cells changed), the row s - 1, where the garbling began part
// way, as it may be, and from row s to the last changed as DAMAGE_ROW,
// DAMAGE_FIT and DAMAGE_RUN say.
static bool damage_tear(const cv::Mat &changed)
{
    int still = 0;
    double share = 0;

    while (still < changed.rows && share_changed(changed, still) <= 1 - TEAR_FIT)
        still++;
    const int s = still + 1;
    if (still == 0 || s >= changed.rows)
        return false;
    for (int r = s; r < changed.rows; r++) {
        double row = share_changed(changed, r);
        if (row < DAMAGE_ROW)
            return false;
        share += row;
    }
    return share / (changed.rows - s) >= DAMAGE_FIT && longest_still_run(changed, s) < DAMAGE_RUN;
}

bool torn_apart(const cv::Mat &after, const cv::Mat &before)
{
    std::vector<cv::Mat> a, b;

    if (after.size() != before.size() || after.type() != before.type() || after.rows < 3)
        return false;
    cv::split(after, a);
    cv::split(before, b);
    cv::Mat changed = cv::Mat::zeros(after.size(), CV_8U);
    for (size_t k = 0; k < a.size(); k++) {
        cv::Mat d = a[k] - b[k];
        if (offset_tear(d) || flat_tear(a[k], b[k]) || flat_tear(b[k], a[k]))
            return true;
        changed |= cv::abs(d) >= TEAR_LEAST;
    }
    return damage_tear(changed);
}
