#include "cctv.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "notices.h"
#include "output.h"
#include "retention.h"
#include "sendmail.h"
#include "stop.h"
#include "timing.h"

char dir_name[DIR_NAME_SIZE];

// A lost camera is tried again this many seconds apart.
static const int CAMERA_RETRY = 2;
// At most this many seconds after a live camera starts streaming, its
// picture counts as settled.
static const double SETTLE_MAX = 10;

// Sets dir_name to the directory of the given day.
static void set_day_directory(const struct tm *day)
{
    memset(dir_name, 0, sizeof dir_name);
    print_day_directory(dir_name, day);
}

// Creates the directory dir_name when it is missing; an existing one is
// used as it is. Returns 0 when it is there, or why it could not be made.
static int make_day_directory()
{
    return mkdir(dir_name, 0755) == 0 || errno == EEXIST ? 0 : errno;
}

void make_directory()
{
    struct tm local;

    // When it cannot be made, the first snapshot says why it was not saved.
    read_clock(&local);
    set_day_directory(&local);
    make_day_directory();
}

void make_filename(char *filename, struct tm *local)
{
    long usec = read_clock(local);

    print_time_stamp(filename, local, usec);
}

// A camera index or a device under /dev/ is a live camera; any other source
// (a video file, an image sequence) is read one frame per grab.
static bool camera_is_index()
{
    return camera_source[strspn(camera_source, "0123456789")] == '\0';
}

static bool camera_is_live()
{
    return camera_is_index() || strncmp(camera_source, "/dev/", 5) == 0;
}

// Says what OpenCV raised on the camera; the same message again only after
// a minute, not at every try to open it.
static void report_camera_error(const cv::Exception &e)
{
    static char last[256];
    static throttle said;

    if (strncmp(last, e.err.c_str(), sizeof last - 1) != 0)
        said = {};
    if (!once_per(&said, 60, monotonic_now()))
        return;
    snprintf(last, sizeof last, "%s", e.err.c_str());
    complain("camera %s: OpenCV error: %s\n", camera_source, e.err.c_str());
}

// What the loop knows of its camera: whether it is live, the OpenCV
// backend that first opened it (0 before), how many stale
// frames to drop before a grab, when it started streaming (monotonic) and
// whether the picture has settled since, and when it gave its last frame.
struct camera {
    bool live;
    int api;
    int stale;
    double streaming_since;
    bool armed;
    instant last_frame_at;
};

// The frame size asked for, missed by this many pixels in width and height
// by the size the camera gives.
static long size_miss(cv::VideoCapture &capture)
{
    return labs(static_cast<long>(capture.get(cv::CAP_PROP_FRAME_WIDTH)) - frame_width) +
           labs(static_cast<long>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)) - frame_height);
}

static uint32_t fourcc_of(cv::VideoCapture &capture)
{
    return static_cast<uint32_t>(static_cast<int64_t>(capture.get(cv::CAP_PROP_FOURCC)));
}

// Asks a live camera for the configured frame size, in the format OpenCV
// chooses (YUYV when the camera has it) or else in Motion-JPEG, which many
// webcams offer alone in their larger sizes. When neither gives the size,
// the format that gives the nearer one stays, the first on a tie.
static void ask_frame_size(cv::VideoCapture &capture)
{
    const uint32_t mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');

    capture.set(cv::CAP_PROP_FRAME_WIDTH, frame_width);
    capture.set(cv::CAP_PROP_FRAME_HEIGHT, frame_height);
    uint32_t first = fourcc_of(capture);
    long miss = size_miss(capture);
    if (miss == 0 || first == mjpg)
        return;
    capture.set(cv::CAP_PROP_FOURCC, mjpg);
    if (fourcc_of(capture) == mjpg && size_miss(capture) < miss)
        return;
    capture.set(cv::CAP_PROP_FOURCC, first);
}

// Says the size and format a live camera gives, and when a frame size is
// set and this is not it, that too. The format's code comes from the
// driver: anything but a printable character is shown as '?'.
static void say_stream(cv::VideoCapture &capture)
{
    uint32_t fourcc = fourcc_of(capture);
    int width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    int height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    char format[5];

    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>(fourcc >> (8 * i) & 0xff);
        format[i] = c >= ' ' && c < 0x7f ? c : '?';
    }
    format[4] = '\0';
    if (frame_width > 0 && (width != frame_width || height != frame_height))
        say("camera %s: %dx%d %s, not the %dx%d asked for\n", camera_source, width, height, format,
            frame_width, frame_height);
    else
        say("camera %s: %dx%d %s\n", camera_source, width, height, format);
}

// Opens the camera source. A live camera is asked for the configured frame
// size (see ask_frame_size) and a one-frame queue; its driver may keep more
// frames queued than that, all taken during the pause before a grab, so
// each grab first drops as many frames as the queue it granted (at least
// one). Another source drops none. OpenCV's exceptions (some drivers raise
// them) count as a camera that cannot be opened, with their message. A
// live camera is opened with OpenCV's V4L2 backend, or at the first open of
// the run any backend; once open, its backend is the only one tried again,
// so that the tries while it is lost load no other backend's libraries or
// threads.
static bool open_camera(cv::VideoCapture &capture, camera *cam, bool first)
{
    try {
        int api = cam->api != 0 ? cam->api : cv::CAP_V4L2;
        if (!cam->live) {
            capture.open(camera_source);
        } else if (camera_is_index()) {
            if (!capture.open(atoi(camera_source), api) && first)
                capture.open(atoi(camera_source));
        } else if (!capture.open(camera_source, api) && first) {
            capture.open(camera_source);
        }
        cam->stale = 0;
        cam->armed = !cam->live;
        cam->streaming_since = monotonic_now();
        if (!cam->live || !capture.isOpened())
            return capture.isOpened();
        if (cam->api == 0)
            cam->api = static_cast<int>(capture.get(cv::CAP_PROP_BACKEND));
        if (frame_width > 0)
            ask_frame_size(capture);
        capture.set(cv::CAP_PROP_BUFFERSIZE, 1);
        cam->stale = std::max(1, static_cast<int>(capture.get(cv::CAP_PROP_BUFFERSIZE)));
        return true;
    } catch (const cv::Exception &e) {
        report_camera_error(e);
        capture.release();
        return false;
    }
}

// Why the live camera cannot be opened, as the system says it: the device
// it names cannot be opened, or it opens but gives OpenCV no video.
static void why_not_opened(char *reason, size_t size)
{
    char device[FULL_FILENAME_SIZE];

    if (camera_is_index())
        snprintf(device, sizeof device, "/dev/video%s", camera_source);
    else
        snprintf(device, sizeof device, "%s", camera_source);
    int fd = open(device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        snprintf(reason, size, "%s: %s", device, strerror(errno));
        return;
    }
    close(fd);
    snprintf(reason, size, "%s opens, but gives no video", device);
}

// Takes a frame, after dropping the stale ones queued before it; notes
// when a live camera gave it.
static bool take_frame(cv::VideoCapture &capture, camera *cam, cv::Mat &image)
{
    bool taken = true;

    try {
        for (int i = 0; i < cam->stale && taken; i++)
            taken = capture.grab();
        taken = taken && capture.grab() && capture.retrieve(image) && !image.empty();
    } catch (const cv::Exception &e) {
        report_camera_error(e);
        taken = false;
    }
    if (taken && cam->live)
        cam->last_frame_at = instant_now();
    return taken;
}

static bool same_format(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type();
}

bool is_motion(const cv::Mat &current_image, const cv::Mat &previous_image)
{
    // Kept from pair to pair: a new image of a frame's size each time
    // would be memory given back to the system and taken again, page by
    // page.
    static cv::Mat diff_image;
    cv::Scalar avg;

    if (!same_format(current_image, previous_image))
        return false;
    cv::absdiff(current_image, previous_image, diff_image);
    avg = cv::mean(diff_image);
    return avg[0] > threshold;
}

// The last mail the server took.
static throttle last_mail;

// Whether a detection now is mailed: always when no gap is set, otherwise
// only when the server took no mail in the last mail_gap seconds.
static bool mail_due()
{
    return mail_gap == 0 || !last_mail.done || seconds_since(last_mail.at) >= mail_gap;
}

// Mails the snapshot, unless the gap holds it back; a mail that the server
// took starts the gap. Returns how it went.
static mail_outcome mail_snapshot(const char *filename_buf, const char *filename,
                                  const std::vector<uchar> &jpeg)
{
    if (!mail_due())
        return MAIL_HELD;
    if (sendmail(filename_buf, filename_buf, filename, reinterpret_cast<const char *>(jpeg.data()),
                 jpeg.size()) != 0)
        return MAIL_FAILED;
    last_mail = {true, monotonic_now()};
    return MAIL_SENT;
}

// Writes all of data to fd, continuing partial and interrupted writes.
static bool write_file(int fd, const std::vector<uchar> &data)
{
    size_t done = 0;

    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return false;
        done += n;
    }
    return true;
}

static void report_unsaved(const char *filename, int error)
{
    complain("snapshot %s not saved: %s\n", filename, strerror(error));
}

// Saves the JPEG bytes as name in the day directory dir_name, which is
// opened without following a link: a link or anything else in its place
// would take the snapshot where retention never looks. A file that cannot
// be written whole is removed, and the reason reported. Returns whether it
// was saved.
static bool save_snapshot(const char *filename, const char *name, const std::vector<uchar> &jpeg)
{
    int dir_fd = open(dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd, error;
    bool saved;
    struct stat st;

    if (dir_fd == -1) {
        error = errno;
        if (lstat(dir_name, &st) == 0 && S_ISLNK(st.st_mode))
            complain("snapshot %s not saved: the day directory is a symbolic link\n", filename);
        else
            report_unsaved(filename, error);
        return false;
    }
    fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1) {
        report_unsaved(filename, errno);
        close(dir_fd);
        return false;
    }
    saved = write_file(fd, jpeg);
    error = errno;
    if (close(fd) == -1 && saved) {
        saved = false;
        error = errno;
    }
    if (!saved) {
        unlinkat(dir_fd, name, 0);
        report_unsaved(filename, error);
    }
    close(dir_fd);
    return saved;
}

// A snapshot taken: its time stamp, the moment it names and its JPEG.
struct snapshot {
    char stamp[FILENAME_BUF_SIZE];
    struct tm local;
    std::vector<uchar> jpeg;
};

// Snapshots that wait for room on the disk, oldest first; when this many
// wait, the oldest is saved without it.
static const size_t WAITING_MAX = 8;
static std::deque<snapshot> waiting;

// Saves the snapshot in the directory of its day, and mails it: the same
// JPEG bytes, even when the disk did not take them.
static void save_and_mail(const snapshot &shot)
{
    char name[FILENAME_BUF_SIZE + sizeof SNAPSHOT_SUFFIX];
    char filename[FULL_FILENAME_SIZE];
    int dir_error;
    bool saved = false;

    set_day_directory(&shot.local);
    snprintf(name, sizeof name, "%s%s", shot.stamp, SNAPSHOT_SUFFIX);
    snprintf(filename, sizeof filename, "%s/%s", dir_name, name);
    dir_error = make_day_directory();
    if (dir_error != 0)
        report_unsaved(filename, dir_error);
    else
        saved = save_snapshot(filename, name, shot.jpeg);
    // Counted before the mail, which ends the run when no server is there.
    count_detection(saved);
    count_mail(mail_snapshot(shot.stamp, filename, shot.jpeg));
}

static void save_oldest_waiting()
{
    save_and_mail(waiting.front());
    waiting.pop_front();
}

// Saves and mails the snapshots that wait, oldest first: those for which
// the room is there, or all of them.
static void save_waiting(bool all)
{
    while (!waiting.empty() && (all || keep_free_space(waiting.front().jpeg.size())))
        save_oldest_waiting();
}

// Takes the frame as a snapshot under a new time stamp, says its path, and
// saves and mails it; when the disk has to make room for it first, it
// waits for that behind those that wait already, and the loop goes on.
static void take_snapshot(const cv::Mat &current_image)
{
    snapshot shot;
    char filename[FULL_FILENAME_SIZE];

    make_filename(shot.stamp, &shot.local);
    set_day_directory(&shot.local);
    snprintf(filename, sizeof filename, "%s/%s%s", dir_name, shot.stamp, SNAPSHOT_SUFFIX);
    say("%s\n", filename);
    if (!cv::imencode(SNAPSHOT_SUFFIX, current_image, shot.jpeg)) {
        complain("snapshot %s not saved: the frame cannot be encoded as JPEG\n", filename);
        // Nor mailed: there is nothing to attach.
        count_detection(false);
        count_mail(MAIL_FAILED);
        return;
    }
    if (waiting.empty() && keep_free_space(shot.jpeg.size())) {
        save_and_mail(shot);
        return;
    }
    if (waiting.size() == WAITING_MAX)
        save_oldest_waiting();
    waiting.push_back(std::move(shot));
}

// Whether a pair is judged: a live camera's picture settles after it starts
// streaming (exposure, white balance), and nothing is judged until a pair
// shows no motion, or SETTLE_MAX seconds have passed, so that a scene that
// moves from the start is still reported. The frame then is the picture of
// a "camera back" mail, when one is owed.
static bool settled(camera *cam, bool motion, const cv::Mat &frame)
{
    if (cam->armed)
        return true;
    if (motion && seconds_since(cam->streaming_since) < SETTLE_MAX)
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
// empty while the camera is away) and the counts due, then a wait of
// wait_ms for a key; Esc asks for a stop. Returns whether the loop goes
// on: false once a stop is asked for.
static bool chores(const cv::Mat &frame, int wait_ms)
{
    flush_output();
    remove_old_days();
    make_free_space();
    save_waiting(false);
    instant now = instant_now();
    send_notices_due(frame, now);
    save_counts_due(now);
    if (wait_key(wait_ms) == ESC)
        request_stop();
    return !stop_requested();
}

// Waits for a live camera that gives no frame: tries to open it again
// every CAMERA_RETRY seconds, says so at most once a minute, and does the
// chores meanwhile (the notices among them mail that it is lost once the
// grace has passed, with last_frame, the last frame it gave, or none).
// Returns true once it gives a frame again, false when a stop is asked for
// (Esc included).
static bool wait_for_camera(cv::VideoCapture &capture, camera *cam, const cv::Mat &last_frame)
{
    instant lost = instant_now();
    throttle tries = {true, lost.mono}, lines = {true, lost.mono};
    char reason[FULL_FILENAME_SIZE + 128];
    cv::Mat frame;
    auto log_level = cv::utils::logging::getLogLevel();

    // OpenCV's own messages on the camera that is gone (its release
    // included) and at each try would fill the journal: the lines here
    // say what matters.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    capture.release();
    note_camera_lost(last_frame, last_frame.empty() ? lost : cam->last_frame_at, lost);
    why_not_opened(reason, sizeof reason);
    say("camera %s lost (%s); trying to open it again every %d s\n", camera_source, reason,
        CAMERA_RETRY);
    while (chores(cv::Mat(), 200)) {
        double now = monotonic_now();
        if (once_per(&tries, CAMERA_RETRY, now)) {
            if (open_camera(capture, cam, false) && take_frame(capture, cam, frame)) {
                cv::utils::logging::setLogLevel(log_level);
                say_camera_back();
                say_stream(capture);
                return true;
            }
            capture.release();
        }
        if (once_per(&lines, 60, now)) {
            why_not_opened(reason, sizeof reason);
            say("camera %s still lost after %lld s (%s)\n", camera_source,
                static_cast<long long>(now - lost.mono), reason);
        }
    }
    cv::utils::logging::setLogLevel(log_level);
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
        open_camera(capture, cam, true);
        return true;
    }
    if (open_camera(capture, cam, true)) {
        say_stream(capture);
        // A loss on record ends once the camera gives a frame.
        if (loss_on_record() && take_frame(capture, cam, frame))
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

void testViewFromCamera_capture()
{
    cv::VideoCapture capture;
    cv::Mat current_image, previous_image;
    // The frame taken last: what the chores and a loss are given.
    const cv::Mat *last = &current_image;
    camera cam = {};
    int count = 0;

    catch_stop_signals();
    start_key_poll();
    // Two frames a second need no thread pool: OpenCV works on this thread.
    cv::setNumThreads(0);
    cam.live = camera_is_live();
    start_notices(cam.live, instant_now());
    if (!start_camera(capture, &cam))
        return;
    while (chores(*last, 10)) {
        // The first frame of a pair is taken as the reference, the second
        // beside it, each into the memory of the pair before: no frame is
        // copied.
        cv::Mat &frame = count % 2 == 0 ? previous_image : current_image;
        if (!take_frame(capture, &cam, frame)) {
            // A stop signal can cut a grab short: that is no lost camera.
            if (stop_requested())
                break;
            if (!cam.live) {
                say("프레임을 가져올 수 없습니다.\n");
                break;
            }
            // The last frame taken is still there: a failed grab leaves it.
            if (!wait_for_camera(capture, &cam, *last))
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
                take_snapshot(current_image);
        }
    }
    // What waits for room is kept all the same.
    save_waiting(true);
    previous_image.release();
    capture.release();
}
