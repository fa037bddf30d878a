// Keeping the disk from filling: the oldest snapshots go first, and those
// of days past the keeping time go. Only the program's own files are
// touched: files named "stamp.jpg" in day directories "year.month.day"
// right under the base directory, and those day directories once emptied.
#pragma once

#include <cstddef>

#include "config.h"

// Before a snapshot of size bytes is saved: when the file system of the
// base directory has less than min_free_mb (plus the snapshot) available,
// or fewer inodes than the same share of its inodes (plus two, for the
// snapshot and its day directory), removes the oldest snapshots until it
// has that plus a margin; but none when even removing all of those it may
// remove could not make that room. Prints one line for each round; says
// why, at most once an hour, when the room cannot be kept, and names each
// directory or snapshot that cannot be removed. Does nothing when
// min_free_mb is 0.
void keep_free_space(size_t size);

// Removes the snapshots of days more than keep_days before today, and their
// directories once empty, a step of at most about 50 ms at each call: a
// round starts at the first call, then once an hour. Does nothing when
// keep_days is 0.
void remove_old_days();

// The work of keep_free_space under base (with its final slash), for
// min_free bytes and a snapshot of size bytes. Returns whether the room
// is there afterwards.
bool make_room(const char *base, unsigned long long min_free, size_t size);

// One step of the work of remove_old_days under base, for the days before
// first_kept (as day_of gives it): a round starts at the first call and
// goes on at each; returns false once it is over.
bool remove_days_step(const char *base, long long first_kept);
