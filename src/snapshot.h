// The snapshot of a detection: its JPEG saved in the directory of its day
// and mailed, the same bytes, unless the mail gap holds the mail back. One
// that must wait for room on the disk waits, behind those that wait
// already, while the loop goes on.
#pragma once

#include <ctime>

#include <opencv2/core.hpp>

// Creates the day directory dir when it is missing; an existing one is
// used as it is. Returns 0 when it is there, or why it could not be made.
int make_day_directory(const char *dir);

// Takes frame as the snapshot of the time stamp stamp, showing the local
// time *local: says its path, then saves and mails it, or leaves it to
// wait for room on the disk.
void take_snapshot(const cv::Mat &frame, const char *stamp, const struct tm *local);

// Saves and mails the snapshots that wait, oldest first, as long as the
// room for each is there.
void save_waiting();

// At the end of the run, every snapshot that waits: each once the round
// that makes its room has run to its end, so that none is written into the
// room the disk keeps (at once when no round can make it).
void save_all_waiting();
