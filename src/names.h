// The names the alarm gives: the day "year.month.day", its directory under
// the base directory, the time stamp of a snapshot or notice and the
// snapshot's file name; their sizes, and their reading back. These are the
// only places that know the names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ctime>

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
// Longest name of a day directory or snapshot file that is ours, with its
// terminating zero.
constexpr size_t OWN_NAME_SIZE = sizeof "9999.12.31_23:59:60.999999.jpg";

// One reading of the real-time clock: the local time into *local, and the
// microseconds as the return value.
long read_clock(struct tm *local);

// The formatting, for a given local time: the day "year.month.day"
// (DAY_SIZE chars), the day directory (DIR_NAME_SIZE chars) and the time
// stamp (FILENAME_BUF_SIZE chars).
void print_day(char *day, const struct tm *now);
void print_day_directory(char *dir, const struct tm *now);
void print_time_stamp(char *filename, const struct tm *now, long usec);

// The snapshot of a time stamp: its file name "stamp.jpg" (SNAPSHOT_NAME_SIZE
// chars) and its path in the day directory dir (FULL_FILENAME_SIZE chars).
constexpr size_t SNAPSHOT_NAME_SIZE = FILENAME_BUF_SIZE + sizeof SNAPSHOT_SUFFIX;
void print_snapshot_name(char *name, const char *stamp);
void print_snapshot_path(char *path, const char *dir, const char *stamp);

// A day as one number that orders days: year * 10000 + month * 100 + day.
long long day_key(const struct tm *local);

// The day of a day directory's name "year.month.day", as day_key gives it,
// or -1 when the name is not one the program makes: it must be printed
// back, by the program's own naming, as it stands.
long long day_of(const char *name);

// The moment of a snapshot's name "stamp.jpg" as a number that orders
// stamps, or -1 when the name is not one the program makes, tested as
// day_of does.
long long stamp_of(const char *name);
