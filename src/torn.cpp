#include "torn.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

void cell_means(const cv::Mat &image, cv::Mat &cells)
{
    const int rows = (image.rows + CELL - 1) / CELL, cols = (image.cols + CELL - 1) / CELL;
    const int channels = image.channels();
    std::vector<uint32_t> sums(static_cast<size_t>(cols) * channels);

    cells.create(rows, cols, CV_32FC(channels));
    for (int r = 0; r < rows; r++) {
        const int top = r * CELL, bottom = std::min(image.rows, top + CELL);
        int taken = 0;
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = top; y < bottom; y += 2, taken++) {
            const unsigned char *p = image.ptr<unsigned char>(y);
            for (int c = 0; c < cols; c++) {
                const int to = std::min(image.cols, (c + 1) * CELL);
                for (int k = 0; k < channels; k++) {
                    uint32_t sum = 0;
                    for (int x = c * CELL; x < to; x++)
                        sum += p[x * channels + k];
                    sums[c * channels + k] += sum;
                }
            }
        }
        float *out = cells.ptr<float>(r);
        for (int c = 0; c < cols; c++) {
            const int width = std::min(image.cols, (c + 1) * CELL) - c * CELL;
            for (int k = 0; k < channels; k++)
                out[c * channels + k] =
                    static_cast<float>(sums[c * channels + k]) / static_cast<float>(taken * width);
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

    for (int r = 0; r < d.rows; r++)
        medians.push_back(static_cast<float>(median_of(std::vector<float>(d.ptr<float>(r),
                                                                          d.ptr<float>(r) + d.cols))));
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

bool torn_apart(const cv::Mat &after, const cv::Mat &before)
{
    std::vector<cv::Mat> a, b;

    if (after.size() != before.size() || after.type() != before.type() || after.rows < 3)
        return false;
    cv::split(after, a);
    cv::split(before, b);
    for (size_t k = 0; k < a.size(); k++) {
        cv::Mat d = a[k] - b[k];
        if (offset_tear(d) || flat_tear(a[k], b[k]) || flat_tear(b[k], a[k]))
            return true;
    }
    return false;
}
