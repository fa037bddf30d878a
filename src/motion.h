// The motion tests of a frame pair, on channel 0 of the pixels watched
// (those the build's mask marks white; all of them without a mask). The
// mean test, the default, finds motion when the mean absolute difference
// is above the threshold. The share test (CCTV_MOTION_SHARE above 0) finds
// it when more than that per cent of the pixels changed by more than a
// level that stands above the camera's own noise, measured pair by pair.
#pragma once

#include <opencv2/core.hpp>

// How far above the noise a pixel's change must be to count: this many
// standard deviations of the difference of two frames of noise, which
// noise alone passes at about 5 pixels in 10,000.
constexpr double NOISE_WIDTHS = 3.5;
// The least level a change must pass, in grey levels: a camera without
// noise still flickers by a few levels in its compression.
constexpr double LEVEL_MIN = 10;
// The noise kept from pair to pair may rise by at most this factor per
// pair: a change of most of the picture at once (a light switched on) is
// motion, not noise, while the noise of a room growing dark is followed.
constexpr double NOISE_RISE_MAX = 1.25;

// What a pair gives: the mean absolute difference over the watched pixels;
// the per cent of them that changed by more than level; the camera's noise
// as it was measured, the standard deviation of one frame's noise in grey
// levels; and the level.
struct pair_figures {
    double mean;
    double share;
    double noise;
    double level;
};

// The mean absolute difference of channel 0 over the watched pixels.
double mean_difference(const cv::Mat &current_image, const cv::Mat &previous_image);

// The share of watched pixels changed above the noise, with the noise and
// level (and the mean, from the same count) into *figures. The noise is
// kept for the next pair. Frames of another size or type than each other,
// or not of 8 bits, have nothing to count: false, and figures left alone.
bool changed_share(const cv::Mat &current_image, const cv::Mat &previous_image,
                   pair_figures *figures);

// Judges the pair with the build's test, and gives the figures that test
// used. Frames of another size or type than each other have nothing to
// compare: false, and figures left alone.
bool judge_pair(const cv::Mat &current_image, const cv::Mat &previous_image,
                pair_figures *figures);
