// What the alarm tells its owner besides detections: that a live camera was
// lost and is back, and the daily report; what these need across restarts
// is kept in the state file (state.h): whether the camera was ever
// watched, a loss on record, a "camera back" mail owed, the counts since
// the last report and the day it went out.
//
// Whether a notice is due is decided from the times it is given: the
// monotonic clock for graces and retries, the wall clock for the report's
// time of day.
#pragma once

#include <ctime>
#include <vector>

#include <opencv2/core.hpp>

#include "sendmail.h"
#include "state.h"
#include "timing.h"

// A notice whose mail did not go out is tried again after this many seconds.
constexpr int NOTICE_RETRY = 60;
// The counts of detections are saved at most once per this many seconds:
// each save renames a new file over the old, which ext4 follows with a
// write-out of the new file. A stop or an exit saves them; a crash loses
// at most these seconds of counts.
constexpr int COUNTS_SAVE_GAP = 10;
// A report is still sent by a run that starts this many seconds after its
// time, when that day's went out from no run.
constexpr long REPORT_LATE = 5 * 60;

// The notices' kinds, each a row of the table in notices.cpp.
enum notice_kind { NOTICE_LOST, NOTICE_BACK, NOTICE_REPORT, NOTICE_KINDS };

// What this run knows for its notices.
struct notice_state {
    bool kept;                  // whether this run keeps the state file
    state on_disk;
    bool counted;               // a detection counted, not yet saved
    throttle saved;             // the last save of the state file, if any
    time_t there_since;         // the earliest wall time this run has seen
    double lost_at;             // monotonic time of lost_since
    bool watching;              // the camera has settled since it last came back
    std::vector<unsigned char> pictures[NOTICE_KINDS];
    time_t taken[NOTICE_KINDS]; // when each picture was taken
    throttle failed[NOTICE_KINDS]; // the last failed try of each kind, if any
};

// Reads the state file, when the program keeps one: with a live camera or
// a daily report.
void start_notices(bool live, instant now);

// Whether an earlier run watched the camera, or a loss is on record.
bool camera_known();

// Whether a loss of the camera is on record.
bool loss_on_record();

// A live camera's picture has settled: it is watched, and frame is the
// picture of a "camera back" mail owed.
void note_watching(const cv::Mat &frame, instant now);

// The camera gave its last frame at last (its last_frame, which may be
// empty when this run saw none): a loss is on record from then, unless one
// already is.
void note_camera_lost(const cv::Mat &last_frame, instant last, instant now);

// The camera gives frames again: the absence ends, and its seconds, from
// the last frame to this one, are returned. After a mailed loss a "camera
// back" mail is owed, sent once the camera has settled.
long note_camera_back(instant now);

// One detection, and whether its snapshot was saved; counted as not mailed
// until count_mail says otherwise, so that a mail that ends the run is
// counted as failed. The counts are saved by save_counts_due, or at the
// exit.
void count_detection(bool saved);
void count_mail(mail_outcome outcome);
// A broken frame from the camera, skipped.
void count_broken_frame();

// Whether counts not yet saved are due to be saved at now: the last save
// was COUNTS_SAVE_GAP seconds ago or more, or none was made.
bool counts_due(const notice_state &n, instant now);

// Saves the counts when they are due.
void save_counts_due(instant now);

// The decisions: whether each notice is due at now.
bool lost_due(const notice_state &n, instant now);
bool back_due(const notice_state &n, instant now);
bool report_due(const notice_state &n, instant now);

// The moment of the report at report_at (minutes after midnight) on the
// local day of now, and that day as day_key() gives it. A time the day
// does not have (the hour skipped in spring) is the first moment after it;
// one it has twice (in autumn), the first.
time_t report_moment(time_t now, int report_at, long long *today);

// Sends the notices that are due: frame is the one the camera took now
// (empty when it is away), for the report.
void send_notices_due(const cv::Mat &frame, instant now);
