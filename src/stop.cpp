/*
 * A stop signal or request_stop sets one flag that callers poll, so nothing here ends the process.
 * Terminal input turns raw only after start_key_poll has saved the old settings, and wait_key
 * reads keys only once that has succeeded.
 */
#include "stop.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "timing.h"

static volatile sig_atomic_t stop_flag = 0;
static struct termios saved_terminal;
static bool terminal_raw = false;

static void on_stop_signal(int)
{
    stop_flag = 1;
}

void catch_stop_signals()
{
    struct sigaction action;

    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    // Interrupted reads and writes resume, so a stop shows only where the flag is checked; poll
    // and ppoll still return early with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void request_stop()
{
    stop_flag = 1;
}

bool stop_requested()
{
    return stop_flag != 0;
}

void sleep_unless_stopped(int seconds)
{
    sigset_t stops, before;
    double deadline = monotonic_now() + seconds, left;

    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    // Held back from the check of the flag until the wait, which lets them
    // in: a stop signal that comes in between ends the wait at once.
    sigprocmask(SIG_BLOCK, &stops, &before);
    // Another signal can end ppoll early, so the time left is worked out anew each round: 2.25 s
    // becomes 2 s and 250000000 ns.
    while (!stop_requested() && (left = deadline - monotonic_now()) > 0) {
        struct timespec wait = {static_cast<time_t>(left),
                                static_cast<long>((left - static_cast<time_t>(left)) * 1e9)};
        ppoll(nullptr, 0, &wait, &before);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

static void restore_terminal()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

void start_key_poll()
{
    struct termios raw;
    pid_t foreground = tcgetpgrp(STDIN_FILENO);

    if (!isatty(STDIN_FILENO) || (foreground != -1 && foreground != getpgrp()) ||
        tcgetattr(STDIN_FILENO, &saved_terminal) == -1)
        return;
    raw = saved_terminal;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_iflag &= ~IXON;
    // With VMIN and VTIME both zero, read returns at once even when no byte is waiting.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == -1)
        return;
    terminal_raw = true;
    // Registered only after raw mode is set, so exit never writes back settings that were not
    // saved.
    atexit(restore_terminal);
}

int wait_key(int delay_ms)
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
