// The motion watch: the camera loop, the day directory and the time stamps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ctime>

#include <opencv2/core.hpp>

#include "config.h"

// Longest "year.month.day" for any int year, and the longest time stamp
// "year.month.day_hour:minute:second.microseconds".
constexpr size_t DATE_MAX = 11 + 1 + 2 + 1 + 2;
constexpr size_t STAMP_MAX = DATE_MAX + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 6;

// "year.month.day" with its terminating zero.
constexpr size_t DAY_SIZE = DATE_MAX + 1;
// The ending of a snapshot's name, after its time stamp.
constexpr char SNAPSHOT_SUFFIX[] = ".jpg";

// The sizes hold every value; a long base directory grows them.
constexpr size_t DIR_NAME_SIZE = std::max<size_t>(50, sizeof base_dir - 1 + DATE_MAX + 1);
constexpr size_t FILENAME_BUF_SIZE = 100;
constexpr size_t FULL_FILENAME_SIZE =
    std::max<size_t>(100, DIR_NAME_SIZE - 1 + 1 + STAMP_MAX + sizeof ".jpg");

// The day directory, without a trailing slash: today's at start, then
// that of the latest snapshot.
extern char dir_name[DIR_NAME_SIZE];

// Opens each of the standard descriptors 0, 1 and 2 that is closed on
// /dev/null, so that no file or socket of the program takes its number.
void open_standard_descriptors();

// Creates the directory of today's date under the base directory.
void make_directory();
// Writes the time stamp of now into filename (FILENAME_BUF_SIZE chars),
// and the local time it shows into *local: both from one clock reading.
void make_filename(char *filename, struct tm *local);

// The formatting of the two functions above, for a given local time: the
// day "year.month.day" (DAY_SIZE chars), the day directory (DIR_NAME_SIZE
// chars) and the time stamp (FILENAME_BUF_SIZE chars). These are the only
// places that know the names: retention reads a name back through them.
void print_day(char *day, const struct tm *now);
void print_day_directory(char *dir, const struct tm *now);
void print_time_stamp(char *filename, const struct tm *now, long usec);

// True when the first channel of the mean absolute difference of the two
// frames is above the threshold; frames of another size or type than each
// other have nothing to compare and give false.
bool is_motion(const cv::Mat &current_image, const cv::Mat &previous_image);

// Watches the camera until a frame cannot be had, Esc is pressed or a stop
// signal arrives; mails a snapshot of every detected motion.
void testViewFromCamera_capture();
