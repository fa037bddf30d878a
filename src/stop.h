// Stop requests: SIGINT, SIGTERM and SIGHUP, and Esc on the terminal. The
// step under way may finish; the program then ends with status 0.
#pragma once

// Catches the stop signals; output to a pipe whose reader has gone raises
// no SIGPIPE either.
void catch_stop_signals();

// Asks for a stop, as a stop signal does.
void request_stop();

// Whether a stop was asked for.
bool stop_requested();

// Sleeps whole seconds, in slices of 100 ms: a stop asked for, even just
// before the sleep, ends it within a slice.
void sleep_unless_stopped(int seconds);
