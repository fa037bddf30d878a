#include "cctv.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "sendmail.h"

char dir_name[DIR_NAME_SIZE];

static const int ESC = 27;
static volatile sig_atomic_t stop_requested = 0;
static struct termios saved_terminal;
static bool terminal_raw = false;

void print_day_directory(char *dir, const struct tm *now)
{
    snprintf(dir, DIR_NAME_SIZE, "%s%d.%d.%d", base_dir, now->tm_year + 1900, now->tm_mon + 1,
             now->tm_mday);
}

void print_time_stamp(char *filename, const struct tm *now, long usec)
{
    snprintf(filename, FILENAME_BUF_SIZE, "%d.%d.%d_%d:%d:%d.%ld", now->tm_year + 1900,
             now->tm_mon + 1, now->tm_mday, now->tm_hour, now->tm_min, now->tm_sec, usec);
}

void make_directory()
{
    time_t now = time(nullptr);
    struct tm local;

    localtime_r(&now, &local);
    memset(dir_name, 0, sizeof dir_name);
    print_day_directory(dir_name, &local);
    // An existing directory is used as it is; without one, the first
    // snapshot cannot be saved and the mail step stops the program.
    mkdir(dir_name, 0755);
}

void make_filename(char *filename)
{
    time_t now = time(nullptr);
    struct tm local;
    struct timeval tv;

    localtime_r(&now, &local);
    gettimeofday(&tv, nullptr);
    print_time_stamp(filename, &local, tv.tv_usec);
}

static void request_stop(int)
{
    stop_requested = 1;
}

// SIGINT and SIGTERM end the loop after the step under way, like Esc.
static void catch_stop_signals()
{
    struct sigaction action;

    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

static void restore_terminal()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

// On a terminal, keys reach the program one by one and are not echoed;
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

// A camera index or a device under /dev/ is a live camera; any other source
// (a video file, an image sequence) is read one frame per grab.
static bool open_camera(cv::VideoCapture &capture)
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
    // A live camera keeps one frame queued, taken just after the last grab.
    if (live)
        capture.set(cv::CAP_PROP_BUFFERSIZE, 1);
    return live;
}

// Grabs a frame; from a live camera the stale queued frame is dropped first.
static bool grab_frame(cv::VideoCapture &capture, bool live)
{
    if (live && !capture.grab())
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

// Whether a detection now is mailed: always when no gap is set, otherwise
// only when no mail went out in the last mail_gap seconds.
static bool mail_due()
{
    static bool mailed = false;
    static struct timespec last_mail;
    struct timespec now;

    if (mail_gap == 0)
        return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (mailed && (now.tv_sec - last_mail.tv_sec) + (now.tv_nsec - last_mail.tv_nsec) / 1e9 < mail_gap)
        return false;
    mailed = true;
    last_mail = now;
    return true;
}

// Saves the frame under a new time stamp and mails it.
static void save_and_mail(const cv::Mat &current_image)
{
    char filename_buf[FILENAME_BUF_SIZE];
    char filename[FULL_FILENAME_SIZE];

    make_filename(filename_buf);
    snprintf(filename, sizeof filename, "%s/%s.jpg", dir_name, filename_buf);
    printf("%s\n", filename);
    cv::imwrite(filename, current_image);
    if (mail_due())
        sendmail(filename_buf, filename_buf, filename);
}

void testViewFromCamera_capture()
{
    cv::VideoCapture capture;
    cv::Mat current_image, previous_image;
    int count = 0;
    bool live;

    catch_stop_signals();
    start_key_poll();
    live = open_camera(capture);
    while (!stop_requested) {
        if (!grab_frame(capture, live) || !capture.retrieve(current_image) || current_image.empty()) {
            printf("프레임을 가져올 수 없습니다.\n");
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
