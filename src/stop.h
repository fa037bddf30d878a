// Stop requests: SIGINT, SIGTERM and SIGHUP, and Esc on the terminal. The
// step under way may finish; the program then ends with status 0.
#pragma once

// The code of the Esc key.
constexpr int ESC = 27;

// Catches the stop signals; output to a pipe whose reader has gone raises
// no SIGPIPE either.
void catch_stop_signals();

// Asks for a stop, as a stop signal does.
void request_stop();

// Whether a stop was asked for.
bool stop_requested();

// On a terminal, keys reach the program one by one and are not echoed,
// and Ctrl-S cannot stop its output; the terminal gets its settings back
// whenever the process exits. Started in the background (cctv &), it
// leaves the terminal alone: touching it would stop the process.
void start_key_poll();

// Waits up to delay_ms for a key on the terminal and returns its code, or
// -1 when none came; without a terminal it only waits.
int wait_key(int delay_ms);

// Sleeps whole seconds, in one wait that a stop signal ends: a stop asked
// for, even just before the sleep, ends it at once.
void sleep_unless_stopped(int seconds);
