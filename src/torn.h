// Whether a decoded frame is the picture the camera took. A Motion-JPEG
// frame whose picture data was garbled on the way can decode without a
// word from libjpeg, yet from the garbled point to its end each block
// keeps a wrong brightness (its DC value is a difference from the block
// before), or each block took a wrong picture (the blocks that follow
// were decoded from the garbled bits), or the camera filled its lower part
// with one grey: the frame is torn. Frames are compared as the means of
// each channel over cells of CELL x CELL pixels, which cost little to make
// and hold still in noise.
#pragma once

#include <opencv2/core.hpp>

// The side of a cell, in pixels: a JPEG's largest block of pixels (an MCU
// of 4:2:0), so that a tear starts at a cell's edge or inside one cell.
constexpr int CELL = 16;
// A torn part differs from the rest by at least TEAR_LEAST grey levels,
// and at least TEAR_FIT of its cells show the part's difference; a part
// filled with one grey has its cells within FLAT_WITHIN grey levels of it.
constexpr double TEAR_LEAST = 8, TEAR_FIT = 0.9, FLAT_WITHIN = 1.5;
// A part of wrong blocks has at least DAMAGE_FIT of its cells changed by
// TEAR_LEAST in some channel, DAMAGE_ROW of each row's at least, scattered:
// no DAMAGE_RUN columns side by side stay still in it, as the sides of a
// thing in the scene do. (Wrong blocks may keep the mean of the cells they
// cover, flat where the room had noise.)
constexpr double DAMAGE_FIT = 0.5, DAMAGE_ROW = 0.25;
constexpr int DAMAGE_RUN = 3;
// A cell's mean is taken over one row of its pixels in this many: 64 of a
// cell's pixels hold its mean within a grey level or two in the noise of a
// dark room.
constexpr int ROWS_APART = 4;

// The mean of each channel of an 8-bit image over each cell (one row in
// ROWS_APART of each), into cells: floats of as many channels, the last
// row and column of cells over what is left of the image.
void cell_means(const cv::Mat &image, cv::Mat &cells);

// Whether the frame of the cells `after` is torn against the frame of the
// cells `before` (both made by cell_means at one size): from some row of
// cells on to the last, all of it took one other brightness than the rest
// did, or one grey that was not there before, while the rows above it did
// not; or, from the rows that did not change on, it took another picture
// over its whole width. A change of the whole frame (a light) or of a part
// of it (someone walking, or close by, not to the frame's sides) is no
// tear. Which of the two frames is torn is not told.
bool torn_apart(const cv::Mat &after, const cv::Mat &before);
