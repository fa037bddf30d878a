// The motion tests of a frame pair, on channel 0 of the pixels watched
// (those the build's mask marks white; all of them without a mask). The
// mean test, the default, finds motion when the mean absolute difference
// is above the threshold. The share test (CCTV_MOTION_SHARE above 0) finds
// it when more than that per cent of the pixels changed by more than a
// level that stands above the camera's own noise where they are: each cell
// of the picture (SHARE_CELL pixels square) learns its own noise from the
// pairs in which it did not move, and its changed pixels count only when
// the cell moved as a whole (its mean changed), as a patch of someone does
// and the scattered changes of noise and of a JPEG's ringing at fine
// detail do not.
#pragma once

#include <opencv2/core.hpp>

// The side of a cell of the share test, in pixels.
constexpr int SHARE_CELL = 16;
// How far above the noise a pixel's change must be to count: this many
// standard deviations of the difference of two frames of noise, which
// noise alone passes at about 5 pixels in 10,000.
constexpr double NOISE_WIDTHS = 3.5;
// The least level a change must pass, in grey levels: a camera without
// noise still flickers by a few levels in its compression.
constexpr double LEVEL_MIN = 10;
// A cell moved when the mean of its differences passes this many standard
// deviations of such a mean in its noise, and at least SHIFT_MIN grey
// levels: a light that steps by less, or a camera's exposure, is not a
// patch of someone.
constexpr double SHIFT_WIDTHS = 6, SHIFT_MIN = 3;
// A cell's noise follows what a pair in which it did not move shows by
// this part of the way: a camera's gain that steps up at dusk is learnt in
// a few pairs, without an alarm, since the cells' means hold still.
constexpr double NOISE_FOLLOW = 0.5;

// What a pair gives: the mean absolute difference over the watched pixels;
// the per cent of them that changed by more than their cell's level in a
// cell that moved; the camera's noise as the cells keep it (their median),
// the standard deviation of one frame's noise in grey levels; and the
// level of that noise.
struct pair_figures {
    double mean;
    double share;
    double noise;
    double level;
};

// The mean absolute difference of channel 0 over the watched pixels.
double mean_difference(const cv::Mat &current_image, const cv::Mat &previous_image);

// The share of watched pixels changed above the noise, with the noise and
// level (and the mean, from the same sums) into *figures. The cells' noise
// is kept for the next pair. Frames of another size or type than each other,
// or not of 8 bits, have nothing to count: false, and figures left alone.
bool changed_share(const cv::Mat &current_image, const cv::Mat &previous_image,
                   pair_figures *figures);

// The pixels the share test would count as changed in the pair, with the
// noise its cells keep now, as 255 in marks (an 8-bit image of the frames'
// size; all 0 before the cells learnt any noise). Changes nothing kept.
void mark_changed(const cv::Mat &current_image, const cv::Mat &previous_image, cv::Mat &marks);

// The pixels watched at a frame size: 255 where watched, 0 where not;
// empty when the whole frame is watched.
const cv::Mat &watched_pixels(cv::Size size);

// Judges the pair with the build's test, and gives the figures that test
// used. Frames of another size or type than each other have nothing to
// compare: false, and figures left alone.
bool judge_pair(const cv::Mat &current_image, const cv::Mat &previous_image,
                pair_figures *figures);
