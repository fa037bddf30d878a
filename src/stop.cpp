#include "stop.h"

#include <poll.h>
#include <signal.h>

#include <cstring>

static volatile sig_atomic_t stop_flag = 0;

static void on_stop_signal(int)
{
    stop_flag = 1;
}

void catch_stop_signals()
{
    struct sigaction action;

    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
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
    for (int slice = 0; slice < seconds * 10 && !stop_requested(); slice++)
        poll(nullptr, 0, 100);
}
