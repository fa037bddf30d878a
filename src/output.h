// What the program prints, written without ever waiting for a reader: a
// stuck pipe, a stalled journal or a terminal stopped with Ctrl-S cannot
// stop the alarm. Each line is queued whole and written as fast as the
// reader takes it; when the queue is full the line is dropped, and the first
// line that fits again comes after one that says how many were dropped.
#pragma once

#include <cstddef>

// Bytes of lines that wait for a slow reader, per output.
constexpr size_t OUTPUT_QUEUE_SIZE = 64 * 1024;
// The longest line printed; a longer one is cut.
constexpr size_t OUTPUT_LINE_SIZE = 16 * 1024;
// At exit, how long what is still queued may wait for its reader.
constexpr int OUTPUT_DRAIN_MS = 500;

// Opens each of the standard descriptors 0, 1 and 2 that is closed on
// /dev/null, so that no file or socket of the program takes its number.
// Returns false when one cannot be opened.
bool open_standard_descriptors();

// Writes standard output and standard error, from now on, through
// descriptions of the program's own that never block, so that those it
// inherited, shared with the shell, keep their flags; descriptors 1 and 2
// then lead to /dev/null, so that no library's own message can wait for
// a reader.
void start_output();

// Prints a line (or lines: the format gives the line ends) on standard
// output, or on standard error.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);
__attribute__((format(printf, 1, 2))) void complain(const char *format, ...);

// Writes what is queued, as far as the readers take it, without waiting.
void flush_output();

// At exit: gives what is still queued at most OUTPUT_DRAIN_MS to go out.
void finish_output();
