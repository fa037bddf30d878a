// The loop that watches the camera: pairs of frames a second apart, the
// settling of a live camera's picture, the wait for a lost one, and the
// chores of each pass; a pair with motion becomes a snapshot. Also the day
// directory of the start and the time stamps.
#include "cctv.h"

#include <cstdio>
#include <cstring>

#include <opencv2/core.hpp>

#include "camera.h"
#include "motion.h"
#include "notices.h"
#include "output.h"
#include "retention.h"
#include "snapshot.h"
#include "stop.h"
#include "timing.h"

char dir_name[DIR_NAME_SIZE];

// A lost camera is tried again this many seconds apart.
static const int CAMERA_RETRY = 2;

void make_directory()
{
    struct tm local;

    // When it cannot be made, the first snapshot says why it was not saved.
    read_clock(&local);
    memset(dir_name, 0, sizeof dir_name);
    print_day_directory(dir_name, &local);
    make_day_directory(dir_name);
}

void make_filename(char *filename, struct tm *local)
{
    long usec = read_clock(local);

    print_time_stamp(filename, local, usec);
}

bool is_motion(const cv::Mat &current_image, const cv::Mat &previous_image)
{
    pair_figures figures;

    return judge_pair(current_image, previous_image, &figures);
}

// The frame of a detection as a snapshot, under a new time stamp.
static void snap(const cv::Mat &frame)
{
    char stamp[FILENAME_BUF_SIZE];
    struct tm local;

    make_filename(stamp, &local);
    take_snapshot(frame, stamp, &local);
}

// Whether a pair is judged: a live camera's picture settles after it starts
// streaming (exposure, white balance), and nothing is judged until a pair
// shows no motion, or SETTLE_MAX seconds have passed (but for the first
// pair after an open), so that a scene that moves from the start is still
// reported. The frame then is the picture of a "camera back" mail, when
// one is owed.
static bool settled(camera *cam, bool motion, const cv::Mat &frame)
{
    if (cam->armed)
        return true;
    if (still_settling(cam, motion))
        return false;
    cam->armed = true;
    say("watching camera %s\n", camera_source);
    note_watching(frame, instant_now());
    return true;
}

// The camera gives frames again: says after how long it was away, from
// its last frame to this one.
static void say_camera_back()
{
    say("camera %s back after %ld s\n", camera_source, note_camera_back(instant_now()));
}

// What each pass of either loop does first, watching or waiting for the
// camera: the output, old days, a step of making room on the disk and the
// snapshots that waited for it, the notices due (with the last frame taken,
// empty while the camera is away), the counts due and the frames skipped,
// then a wait of wait_ms for a key; Esc asks for a stop. Returns
// whether the loop goes on: false once a stop is asked for.
static bool chores(const cv::Mat &frame, int wait_ms)
{
    flush_output();
    remove_old_days();
    make_free_space();
    save_waiting();
    instant now = instant_now();
    send_notices_due(frame, now);
    save_counts_due(now);
    say_skipped_frames(now.mono);
    if (wait_key(wait_ms) == ESC)
        request_stop();
    return !stop_requested();
}

// Closes the camera that gives no frame, and says why into reason: it
// could not be opened, or it was open and gave none (after a take).
// Closed first: open here, the device would be in use by this program.
static void close_lost(cv::VideoCapture &capture, const camera *cam, char *reason, size_t size)
{
    bool was_open = capture.isOpened();

    capture.release();
    if (was_open)
        why_no_frames(cam, reason, size);
    else
        why_not_opened(reason, size);
}

// Waits for a live camera that gives no frame: tries to open it again
// every CAMERA_RETRY seconds, says so at most once a minute with the reason
// of the last try, and does the chores meanwhile (the notices among them
// mail that it is lost once the grace has passed, with last_frame, the
// last frame it gave, or none). Returns true once it gives a frame again,
// false when a stop is asked for (Esc included).
static bool wait_for_camera(cv::VideoCapture &capture, camera *cam, const cv::Mat &last_frame)
{
    instant lost = instant_now();
    throttle tries = {true, lost.mono}, lines = {true, lost.mono};
    char reason[FULL_FILENAME_SIZE + 128];
    cv::Mat frame;

    close_lost(capture, cam, reason, sizeof reason);
    note_camera_lost(last_frame, last_frame.empty() ? lost : cam->last_frame_at, lost);
    say("camera %s lost (%s); trying to open it again every %d s\n", camera_source, reason,
        CAMERA_RETRY);
    while (chores(cv::Mat(), 200)) {
        double now = monotonic_now();
        if (once_per(&tries, CAMERA_RETRY, now)) {
            if (open_camera(capture, cam) &&
                take_frame(capture, cam, frame) == FRAME_WHOLE) {
                say_camera_back();
                say_stream(capture);
                return true;
            }
            close_lost(capture, cam, reason, sizeof reason);
        }
        if (once_per(&lines, 60, now))
            say("camera %s still lost after %lld s (%s)\n", camera_source,
                static_cast<long long>(now - lost.mono), reason);
    }
    return false;
}

// Opens the camera at start. A live camera that cannot be opened is named,
// with the reason; when a run before watched it, it is lost and waited
// for; when none ever did (a new install, the wrong camera), the run ends
// as it always has. Returns whether the loop is to run.
static bool start_camera(cv::VideoCapture &capture, camera *cam)
{
    char reason[FULL_FILENAME_SIZE + 128];
    cv::Mat frame;

    // A file that cannot be opened gives no frame, which the loop says.
    if (!cam->live) {
        open_camera(capture, cam);
        return true;
    }
    if (open_camera(capture, cam)) {
        say_stream(capture);
        // A loss on record ends once the camera gives a frame.
        if (loss_on_record() && take_frame(capture, cam, frame) == FRAME_WHOLE)
            say_camera_back();
        return true;
    }
    why_not_opened(reason, sizeof reason);
    complain("cannot open camera %s (%s)\n", camera_source, reason);
    if (camera_known())
        return wait_for_camera(capture, cam, cv::Mat());
    say("프레임을 가져올 수 없습니다.\n");
    return false;
}

// Before the loop: the stop signals and Esc, OpenCV quiet and on this
// thread, the notices, and the camera. Returns whether the loop is to run.
static bool start_watch(cv::VideoCapture &capture, camera *cam)
{
    catch_stop_signals();
    start_key_poll();
    // The program's own lines say what matters of the camera: OpenCV's
    // would fill the journal, and a write of its own could hold the loop.
    quiet_camera_library();
    // Two frames a second need no thread pool: OpenCV works on this thread.
    cv::setNumThreads(0);
    cam->live = camera_is_live();
    start_notices(cam->live, instant_now());
    return start_camera(capture, cam);
}

// A take gave no frame (last is the frame taken before): a stop, the end
// of a file or image sequence, or a live camera lost, waited for. Returns
// whether the loop goes on, with the camera back.
static bool after_no_frame(cv::VideoCapture &capture, camera *cam, const cv::Mat &last)
{
    // A stop signal can cut a grab short: that is no lost camera.
    if (stop_requested())
        return false;
    if (!cam->live) {
        say("프레임을 가져올 수 없습니다.\n");
        return false;
    }
    return wait_for_camera(capture, cam, last);
}

void testViewFromCamera_capture()
{
    cv::VideoCapture capture;
    cv::Mat current_image, previous_image;
    // The frame taken last: what the chores and a loss are given.
    const cv::Mat *last = &current_image;
    camera cam = {};
    int count = 0;

    if (!start_watch(capture, &cam))
        return;
    while (chores(*last, 10)) {
        // The first frame of a pair is taken as the reference, the second
        // beside it at its size, each into the memory of the pair before:
        // no frame is copied.
        bool second = count % 2 == 1;
        cv::Mat &frame = second ? current_image : previous_image;
        frame_taken taken =
            take_frame(capture, &cam, frame, second ? previous_image.size() : cv::Size());
        // The pair takes the next whole frame in the place of a broken one,
        // or of one of another size.
        if (taken == FRAME_BROKEN)
            count_broken_frame();
        if (taken == FRAME_BROKEN || taken == FRAME_OTHER_SIZE)
            continue;
        if (taken == FRAME_NONE) {
            // The last frame taken is still there: a failed take leaves it.
            if (!after_no_frame(capture, &cam, *last))
                break;
            // The frame from before the loss shows nothing of now.
            current_image.release();
            last = &current_image;
            count = 0;
            continue;
        }
        last = &frame;
        if (count % 2 == 0) {
            count = 1;
            sleep_unless_stopped(1);
        } else {
            count = 2;
            bool motion = is_motion(current_image, previous_image);
            if (settled(&cam, motion, current_image) && motion)
                snap(current_image);
        }
    }
    // What waits for room is kept all the same.
    save_all_waiting();
    previous_image.release();
    capture.release();
}
