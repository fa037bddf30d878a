// The motion watch: the camera loop, the day directory and the time stamps.
// Each snapshot is made, saved and mailed by the snapshot unit.
#pragma once

#include <ctime>

#include <opencv2/core.hpp>

#include "config.h"
#include "names.h"

// The day directory of the start, without a trailing slash; each snapshot
// goes into the directory of its own day.
extern char dir_name[DIR_NAME_SIZE];

// Creates the directory of today's date under the base directory.
void make_directory();
// Writes the time stamp of now into filename (FILENAME_BUF_SIZE chars),
// and the local time it shows into *local: both from one clock reading.
void make_filename(char *filename, struct tm *local);

// True when the build's motion test finds motion in the pair: by default
// when the first channel of the mean absolute difference of the two frames
// (over the watched pixels) is above the threshold. Frames of another size
// or type than each other have nothing to compare and give false.
bool is_motion(const cv::Mat &current_image, const cv::Mat &previous_image);

// Watches the camera until a frame cannot be had, Esc is pressed or a stop
// signal arrives; mails a snapshot of every detected motion.
void testViewFromCamera_capture();
