/*
 * Reads the system clocks and limits how often an action is repeated.
 */
#include "timing.h"

double monotonic_now()
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

double seconds_since(double start)
{
    return monotonic_now() - start;
}

instant instant_now()
{
    return {monotonic_now(), time(nullptr)};
}

bool once_per(throttle *t, double period, double now)
{
    // With period 60 and at 100, 159 is refused and 160 passes; a refusal leaves at unchanged.
    if (t->done && now - t->at < period)
        return false;
    t->done = true;
    t->at = now;
    return true;
}
