// What the alarm tells its owner besides detections: that a live camera was
// lost and is back, and the daily report; and the small state file in the
// base directory that keeps what these need across restarts: whether the
// camera was ever watched, a loss on record, the counts since the last
// report and the day it went out.
#pragma once

#include <ctime>
#include <vector>

// The state file, in the base directory; no name retention takes for its
// own.
constexpr char STATE_NAME[] = "cctv.state";
// A notice that could not be sent is tried again after this many seconds.
constexpr int NOTICE_RETRY = 60;

// Reads the state file, when the program keeps one: with a live camera or
// a daily report.
void start_notices(bool live);

// Whether an earlier run watched the camera, or a loss is on record.
bool camera_known();

// Whether a loss of the camera is on record.
bool loss_on_record();

// A live camera gives frames and is watched.
void note_watching();

// The camera gave its last frame at last_frame (the start of the run when
// it gave none): a loss is on record from then, unless one already is.
void note_camera_lost(time_t last_frame);

// Once the camera has been away for camera_grace seconds, mails "camera
// lost" once, with the last frame it gave (or none), tried again at most
// once a minute until it goes out.
void notify_lost_when_due(const std::vector<unsigned char> *last_frame);

// The camera gives frames again: returns how many seconds it was away.
// After a short absence (no lost mail went out) the loss is closed; after a
// long one, a "camera back" mail is owed.
long note_camera_back();

// Whether a "camera back" mail is owed; mails it with the picture, taken
// once the camera has settled.
bool back_owed();
void notify_back(const std::vector<unsigned char> &picture);

// One detection, and whether its snapshot was saved and its mail went out.
void count_detection(bool saved, bool mailed);

// Whether the daily report is due now; mails it, with a picture the camera
// takes now (or none, when it is away).
bool report_due();
void send_report(const std::vector<unsigned char> *picture);

// Tries again, at most once a minute, a notice whose mail did not go out.
void retry_notices();
