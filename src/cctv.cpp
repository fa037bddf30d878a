#include "cctv.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "output.h"
#include "retention.h"
#include "sendmail.h"
#include "stop.h"

char dir_name[DIR_NAME_SIZE];

static const int ESC = 27;
static struct termios saved_terminal;
static bool terminal_raw = false;

void print_day(char *day, const struct tm *now)
{
    snprintf(day, DAY_SIZE, "%d.%d.%d", now->tm_year + 1900, now->tm_mon + 1, now->tm_mday);
}

void print_day_directory(char *dir, const struct tm *now)
{
    char day[DAY_SIZE];

    print_day(day, now);
    snprintf(dir, DIR_NAME_SIZE, "%s%s", base_dir, day);
}

void print_time_stamp(char *filename, const struct tm *now, long usec)
{
    snprintf(filename, FILENAME_BUF_SIZE, "%d.%d.%d_%d:%d:%d.%ld", now->tm_year + 1900,
             now->tm_mon + 1, now->tm_mday, now->tm_hour, now->tm_min, now->tm_sec, usec);
}

// One reading of the real-time clock: the local time, and the
// microseconds as the return value.
static long read_clock(struct tm *local)
{
    struct timespec now;

    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, local);
    return now.tv_nsec / 1000;
}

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

void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            error_handling("cannot open /dev/null for a closed standard descriptor\n");
}

static void restore_terminal()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

// On a terminal, keys reach the program one by one and are not echoed,
// and Ctrl-S cannot stop its output;
// the terminal gets its settings back whenever the process exits. Started
// in the background (cctv &), it leaves the terminal alone: touching it
// would stop the process.
static void start_key_poll()
{
    struct termios raw;
    pid_t foreground = tcgetpgrp(STDIN_FILENO);

    if (!isatty(STDIN_FILENO) || (foreground != -1 && foreground != getpgrp()) ||
        tcgetattr(STDIN_FILENO, &saved_terminal) == -1)
        return;
    raw = saved_terminal;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_iflag &= ~IXON;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == -1)
        return;
    terminal_raw = true;
    atexit(restore_terminal);
}

// Waits up to delay_ms for a key on the terminal and returns its code,
// or -1 when none came; without a terminal it only waits.
static int wait_key(int delay_ms)
{
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    unsigned char key;

    if (!terminal_raw) {
        poll(nullptr, 0, delay_ms);
        return -1;
    }
    if (poll(&in, 1, delay_ms) == 1 && read(STDIN_FILENO, &key, 1) == 1)
        return key;
    return -1;
}

// Opens the camera source. A camera index or a device under /dev/ is a live
// camera, asked for the configured frame size and a one-frame queue; its
// driver may keep more frames queued than that, all taken during the pause
// before a grab. Returns how many frames to drop before each grab so that
// the frame kept is taken after the pause: the queue the driver granted
// (at least one) for a live camera, 0 for any other source (a video file, an
// image sequence), which is read one frame per grab.
static int open_camera(cv::VideoCapture &capture)
{
    bool index = camera_source[strspn(camera_source, "0123456789")] == '\0';
    bool live = index || strncmp(camera_source, "/dev/", 5) == 0;

    if (index) {
        if (!capture.open(atoi(camera_source), cv::CAP_V4L2))
            capture.open(atoi(camera_source));
    } else if (live) {
        if (!capture.open(camera_source, cv::CAP_V4L2))
            capture.open(camera_source);
    } else {
        capture.open(camera_source);
    }
    if (!live)
        return 0;
    if (frame_width > 0) {
        capture.set(cv::CAP_PROP_FRAME_WIDTH, frame_width);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, frame_height);
    }
    capture.set(cv::CAP_PROP_BUFFERSIZE, 1);
    return std::max(1, static_cast<int>(capture.get(cv::CAP_PROP_BUFFERSIZE)));
}

// Grabs a frame, after dropping the stale ones queued before it.
static bool grab_frame(cv::VideoCapture &capture, int stale)
{
    for (int i = 0; i < stale; i++)
        if (!capture.grab())
            return false;
    return capture.grab();
}

static bool same_format(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type();
}

bool is_motion(const cv::Mat &current_image, const cv::Mat &previous_image)
{
    cv::Mat diff_image;
    cv::Scalar avg;

    if (!same_format(current_image, previous_image))
        return false;
    cv::absdiff(current_image, previous_image, diff_image);
    avg = cv::mean(diff_image);
    return avg[0] > threshold;
}

static bool mailed = false;
static struct timespec last_mail;

// Whether a detection now is mailed: always when no gap is set, otherwise
// only when the server took no mail in the last mail_gap seconds.
static bool mail_due()
{
    struct timespec now;

    if (mail_gap == 0 || !mailed)
        return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - last_mail.tv_sec) + (now.tv_nsec - last_mail.tv_nsec) / 1e9 >= mail_gap;
}

// Mails the snapshot; a mail that the server took starts the gap.
static void mail_snapshot(const char *filename_buf, const char *filename,
                          const std::vector<uchar> &jpeg)
{
    if (sendmail(filename_buf, filename_buf, filename, reinterpret_cast<const char *>(jpeg.data()),
                 jpeg.size()) != 0)
        return;
    mailed = true;
    clock_gettime(CLOCK_MONOTONIC, &last_mail);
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
// be written whole is removed, and the reason reported.
static void save_snapshot(const char *filename, const char *name, const std::vector<uchar> &jpeg)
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
        return;
    }
    fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1) {
        report_unsaved(filename, errno);
        close(dir_fd);
        return;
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
}

// Saves the frame under a new time stamp, in the directory of its day, and
// mails it: the same JPEG bytes, even when the disk did not take them. Room
// for it is made first, so that the directory it goes into is made after.
static void save_and_mail(const cv::Mat &current_image)
{
    char filename_buf[FILENAME_BUF_SIZE];
    char name[FILENAME_BUF_SIZE + sizeof SNAPSHOT_SUFFIX];
    char filename[FULL_FILENAME_SIZE];
    struct tm local;
    std::vector<uchar> jpeg;
    int dir_error;

    make_filename(filename_buf, &local);
    set_day_directory(&local);
    snprintf(name, sizeof name, "%s%s", filename_buf, SNAPSHOT_SUFFIX);
    snprintf(filename, sizeof filename, "%s/%s", dir_name, name);
    say("%s\n", filename);
    if (!cv::imencode(SNAPSHOT_SUFFIX, current_image, jpeg)) {
        complain("snapshot %s not saved: the frame cannot be encoded as JPEG\n", filename);
        return;
    }
    keep_free_space(jpeg.size());
    dir_error = make_day_directory();
    if (dir_error != 0)
        report_unsaved(filename, dir_error);
    else
        save_snapshot(filename, name, jpeg);
    if (mail_due())
        mail_snapshot(filename_buf, filename, jpeg);
}

void testViewFromCamera_capture()
{
    cv::VideoCapture capture;
    cv::Mat current_image, previous_image;
    int count = 0, stale;

    catch_stop_signals();
    start_key_poll();
    // Two frames a second need no thread pool: OpenCV works on this thread.
    cv::setNumThreads(0);
    stale = open_camera(capture);
    while (!stop_requested()) {
        flush_output();
        remove_old_days();
        if (!grab_frame(capture, stale) || !capture.retrieve(current_image) || current_image.empty()) {
            say("프레임을 가져올 수 없습니다.\n");
            break;
        }
        if (count % 2 == 0) {
            count = 1;
            previous_image = current_image.clone();
            sleep(1);
        } else {
            count = 2;
            if (is_motion(current_image, previous_image))
                save_and_mail(current_image);
            previous_image.release();
        }
        if (wait_key(10) == ESC)
            break;
    }
    previous_image.release();
    capture.release();
}
