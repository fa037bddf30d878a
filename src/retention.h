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

// The day of a day directory's name "year.month.day", as year * 10000 +
// month * 100 + day, or -1 when the name is not one the program makes: it
// must be printed back, by the program's own naming, as it stands.
long long day_of(const char *name);

// The moment of a snapshot's name "stamp.jpg" as a number that orders
// stamps, or -1 when the name is not one the program makes, tested as
// day_of does.
long long stamp_of(const char *name);

// The work of keep_free_space under base (with its final slash), for
// min_free bytes and a snapshot of size bytes. Returns the bytes available
// afterwards.
unsigned long long make_room(const char *base, unsigned long long min_free, size_t size);
