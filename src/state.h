// The state file of the alarm, in the base directory: what it keeps across
// restarts (the fields of state), reading it and writing it anew. What the
// fields mean, and when they change, is the notices' (notices.h).
#pragma once

#include <ctime>

// The state file, in the base directory; no name retention takes for its
// own.
constexpr char STATE_NAME[] = "cctv.state";
// The largest count and the longest seconds a field holds.
constexpr long long COUNT_MAX = 1000000000;
constexpr long long SECONDS_MAX = 100LL * 366 * 24 * 3600;

// What the state file keeps. Times are seconds since the epoch.
struct state {
    long long seen;         // 1 once a run has watched the camera
    long long lost_since;   // the last frame before the loss under way, or 0
    long long lost_mailed;  // 1 once that loss was mailed
    long long back_owed;    // 1 while a "camera back" mail is owed
    long long back_from;    // the absence it tells of: its last frame,
    long long back_after;   // and its seconds, to the first frame back
    long long since;        // the start of the counts: the last report, or the first run
    long long detections, unsaved, unmailed, held;
    long long broken;       // broken frames from the camera, skipped
    long long away;         // seconds the camera was away since then, absences ended
    long long report_day;   // day_key() of the day of the last report
};

// Reads the state file into *st, what it holds that can be so at now: only
// a regular file of sane size, opened without following a link or waiting
// on whatever stands there, and only when it is in the file's own form: one
// that is not is named, and what it held is forgotten; a value that is no
// number, or none its key can hold, is named and taken as absent.
void load_state(state *st, time_t now);

// Writes *st as the state file anew: a file created afresh, never through a
// link or into whatever else stands at its name, renamed over the old one,
// so that a crash leaves one or the other whole. Says why, naming the file
// that failed, at most once an hour, when it cannot. Returns whether it
// was saved.
bool save_state(const state *st);
