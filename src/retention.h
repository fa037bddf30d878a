// Keeping the disk from filling: the oldest snapshots go first, and those
// of days past the keeping time go. Only the program's own files are
// touched: files named "stamp.jpg" in day directories "year.month.day"
// right under the base directory, and those day directories once emptied.
#pragma once

#include <cstddef>

#include "config.h"

// Before a snapshot of size bytes is saved: when the file system of the
// base directory has less than min_free_mb (plus the snapshot) available,
// removes the oldest snapshots until it has that plus a margin. Prints one
// line for each round; says so, at most once an hour, when other files
// leave too little room. Does nothing when min_free_mb is 0.
void keep_free_space(size_t size);

// Removes the snapshots of days more than keep_days before today, and their
// directories once empty: at the first call, then at most once an hour.
// Does nothing when keep_days is 0.
void remove_old_days();

// The work of keep_free_space under base (with its final slash), for
// min_free bytes and a snapshot of size bytes. Returns the bytes available
// afterwards.
unsigned long long make_room(const char *base, unsigned long long min_free, size_t size);
