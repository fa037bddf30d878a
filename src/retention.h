// Keeping the disk from filling: the oldest snapshots go first, and those
// of days past the keeping time go. Only the program's own files are
// touched: files named "stamp.jpg" in day directories "year.month.day"
// right under the base directory, and those day directories once emptied.
#pragma once

#include <cstddef>

#include "config.h"

// The file system of a path: the bytes and inodes the program may still
// take, and those it has in all (inodes 0: it counts none).
struct disk_space {
    unsigned long long free_bytes, free_inodes, bytes, inodes;
};

// Reads the file system of path into *out; false when it cannot be read.
bool read_disk_space(const char *path, disk_space *out);

// Before a snapshot of size bytes is saved: whether it may be saved now.
// It waits while the file system of the base directory has less than
// min_free_mb (plus the snapshot) available, or fewer inodes than the same
// share of its inodes (plus two, for the snapshot and its day directory),
// and a round is making that room (see make_free_space); such a round
// starts here. It does not wait when a round found lately that the room
// cannot be made, or ended without it: that is said at most once an hour.
// Always true when min_free_mb is 0.
bool keep_free_space(size_t size);

// One step of at most about 50 ms of the round under way that makes room:
// it first counts the snapshots it may remove, oldest day first, until
// they would make the room plus a margin (none are removed when all of
// them could not), then removes them, oldest day first, and within the
// last day, the oldest. Prints one line for each round that removed
// something, and names each directory or snapshot that cannot be removed.
void make_free_space();

// Runs the round under way that makes room, if any, to its end, in one go.
void finish_free_space();

// Removes the snapshots of days more than keep_days before today, and their
// directories once empty, a step of at most about 50 ms at each call: a
// round starts at the first call, then once an hour. Does nothing when
// keep_days is 0.
void remove_old_days();

// The work of keep_free_space under base (with its final slash), for
// min_free bytes and a snapshot of size bytes: whether the snapshot waits
// for a round, under way or started here.
bool room_wanted(const char *base, unsigned long long min_free, size_t size);

// One step of the work of make_free_space under base: returns false once
// no round is under way.
bool room_step(const char *base);

// One step of the work of remove_old_days under base, for the days before
// first_kept (as day_of gives it): a round starts at the first call and
// goes on at each; returns false once it is over.
bool remove_days_step(const char *base, long long first_kept);
