// Time for the program's decisions. Intervals (retries, graces, gaps,
// deadlines, throttles) run on the monotonic clock, so that a step of the
// wall clock never stops, stretches or shortens them; the wall clock only
// names moments (stamps, days, the report's time of day, times kept for
// the next run).
#pragma once

#include <ctime>

// Seconds of the monotonic clock.
double monotonic_now();

// Seconds from start, a reading of monotonic_now(), to now.
double seconds_since(double start);

// Now on both clocks: what a decision that depends on time is given.
struct instant {
    double mono;
    time_t wall;
};
instant instant_now();

// An action done at most once per period: when it was last done, if ever.
struct throttle {
    bool done;
    double at;
};

// True when the action may be done at now (monotonic seconds): never done,
// or done period seconds ago or more; notes it as done then.
bool once_per(throttle *t, double period, double now);
