#include "retention.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "names.h"
#include "output.h"
#include "timing.h"

static const unsigned long long MB = 1024 * 1024;
static const long HOUR = 3600;
// A step of a round of old days ends after this many entries, or after this
// many seconds, as does a step of a round that makes room: the loop goes on
// watching between steps.
static const int STEP_ENTRIES = 5000;
static const double STEP_SECONDS = 0.05;
// After finding that removing its own snapshots cannot make the room asked
// for, the program looks again only after this many seconds.
static const long RECHECK = 60;
// The causes of failed removals remembered, each reported once an hour.
static const int REPORTED_SIZE = 64;

// Room on the file system of the base directory, available to the
// program's user: bytes, and inodes (each file and directory takes one).
struct space {
    unsigned long long bytes, inodes;
};

// What a round removed: how many snapshots, their bytes, and the first and
// last day they were of.
struct removal {
    int count;
    unsigned long long bytes;
    char first_day[OWN_NAME_SIZE];
    char last_day[OWN_NAME_SIZE];
};

// The program's own snapshots on the disk: the blocks and the count of
// those it may remove, and the count of those it may not.
struct survey {
    unsigned long long bytes, count, locked;
};

// A day directory open for a round: its name, and what it was when opened.
struct open_day {
    char name[OWN_NAME_SIZE];
    int fd;
    dev_t dev;
    ino_t ino;
};

// Whether the entry of dir_fd is of the given type (S_IFDIR, S_IFREG) in
// itself: a symbolic link is never taken for what it points to.
static bool is_type(int dir_fd, const struct dirent *entry, mode_t type)
{
    struct stat st;

    if (entry->d_type != DT_UNKNOWN)
        return static_cast<mode_t>(DTTOIF(entry->d_type)) == type;
    return fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (st.st_mode & S_IFMT) == type;
}

// One line on standard error for what cannot be removed: the day directory
// base/day, or the snapshot name in it, and why. The same cause (the
// directory and the error) is reported at most once an hour.
static void report_unremovable(const char *base, const char *day, const char *name, int error)
{
    static struct {
        unsigned long key;
        throttle said;
    } reported[REPORTED_SIZE];
    unsigned long key = static_cast<unsigned long>(error) * 131;
    int slot = 0;

    for (const char *c = day; *c; c++)
        key = key * 31 + static_cast<unsigned char>(*c);
    // The slot of that cause, or else a free one, or else the oldest.
    for (int i = 0; i < REPORTED_SIZE; i++) {
        if (reported[i].key == key && reported[i].said.done) {
            slot = i;
            break;
        }
        if (!reported[i].said.done ||
            (reported[slot].said.done && reported[i].said.at < reported[slot].said.at))
            slot = i;
    }
    if (reported[slot].key != key)
        reported[slot] = {key, {}};
    if (!once_per(&reported[slot].said, HOUR, monotonic_now()))
        return;
    if (name != nullptr)
        complain("cannot remove %s%s/%s: %s\n", base, day, name, strerror(error));
    else
        complain("cannot remove %s%s: %s\n", base, day, strerror(error));
}

// A stream over the entries of dir_fd, from the first, leaving dir_fd open.
static DIR *read_directory(int dir_fd)
{
    int fd = dup(dir_fd);
    DIR *dir = fd == -1 ? nullptr : fdopendir(fd);

    if (dir == nullptr) {
        if (fd != -1)
            close(fd);
        return nullptr;
    }
    rewinddir(dir);
    return dir;
}

// The oldest day directory under base_fd whose day comes after `after`:
// its day, and its name in name; -1 when there is none.
static long long oldest_day(int base_fd, long long after, char *name)
{
    DIR *dir = read_directory(base_fd);
    long long oldest = -1;
    struct dirent *entry;

    if (dir == nullptr)
        return -1;
    while ((entry = readdir(dir)) != nullptr) {
        long long day = day_of(entry->d_name);
        if (day > after && (oldest == -1 || day < oldest) && is_type(base_fd, entry, S_IFDIR)) {
            oldest = day;
            // Ours, so it fits.
            memcpy(name, entry->d_name, strlen(entry->d_name) + 1);
        }
    }
    closedir(dir);
    return oldest;
}

// Opens the day directory name under base_fd, never through a link, and
// notes what it is; says why when it cannot be opened.
static bool open_day_directory(int base_fd, const char *base, const char *name, open_day *day)
{
    struct stat st;

    snprintf(day->name, OWN_NAME_SIZE, "%s", name);
    day->fd = openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (day->fd == -1 || fstat(day->fd, &st) == -1) {
        report_unremovable(base, name, nullptr, errno);
        if (day->fd != -1)
            close(day->fd);
        day->fd = -1;
        return false;
    }
    day->dev = st.st_dev;
    day->ino = st.st_ino;
    return true;
}

// Whether the day directory held open is still the one of that name under
// base_fd: one renamed away, or put in its place, is left alone.
static bool still_in_place(int base_fd, const open_day &day)
{
    struct stat st;

    return fstatat(base_fd, day.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == day.dev &&
           st.st_ino == day.ino;
}

// The room on the file system of base; as good as unlimited when that
// cannot be read, so that nothing is removed. A file system that counts no
// inodes has no limit on them.
static space available(const char *base)
{
    disk_space disk;

    if (!read_disk_space(base, &disk))
        return {ULLONG_MAX, ULLONG_MAX};
    return {disk.free_bytes, disk.inodes == 0 ? ULLONG_MAX : disk.free_inodes};
}

bool read_disk_space(const char *path, disk_space *out)
{
    struct statvfs fs;

    if (statvfs(path, &fs) == -1)
        return false;
    *out = {static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize, fs.f_favail,
            static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize, fs.f_files};
    return true;
}

// Removes the snapshot name of the open day directory and counts it in r;
// says why when it cannot be removed.
static bool remove_snapshot(const char *base, const open_day &day, const char *name, removal *r)
{
    struct stat st;

    if (fstatat(day.fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1)
        return false;
    if (unlinkat(day.fd, name, 0) == -1) {
        report_unremovable(base, day.name, name, errno);
        return false;
    }
    if (r->count++ == 0)
        snprintf(r->first_day, OWN_NAME_SIZE, "%s", day.name);
    snprintf(r->last_day, OWN_NAME_SIZE, "%s", day.name);
    r->bytes += st.st_size;
    return true;
}

// Removes the day directory once it is empty: one that still holds other
// files stays, as it should; any other reason is reported.
static void remove_day_directory(int base_fd, const char *base, const char *day)
{
    if (unlinkat(base_fd, day, AT_REMOVEDIR) == -1 && errno != ENOTEMPTY && errno != EEXIST &&
        errno != ENOENT)
        report_unremovable(base, day, nullptr, errno);
}

static bool enough(const space &room, const space &target)
{
    return room.bytes >= target.bytes && room.inodes >= target.inodes;
}


// Prints the line of a round: what it removed, and why.
static void print_removal(const removal &r, const char *why)
{
    char days[2 * OWN_NAME_SIZE + 4];

    if (strcmp(r.first_day, r.last_day) != 0)
        snprintf(days, sizeof days, "%s to %s", r.first_day, r.last_day);
    else
        snprintf(days, sizeof days, "%s", r.first_day);
    say("removed %d snapshots (%.1f MB) of %s%s\n", r.count, static_cast<double>(r.bytes) / MB,
        days, why);
}

// The room to keep for min_free bytes, in inodes: the same share of the
// file system's inodes, for a system that needs its files as it needs its
// bytes.
static unsigned long long inodes_to_keep(const char *base, unsigned long long min_free)
{
    disk_space disk;

    if (!read_disk_space(base, &disk) || disk.inodes == 0 || disk.bytes == 0)
        return 0;
    long double share = static_cast<long double>(min_free) / disk.bytes;
    return static_cast<unsigned long long>(std::min<long double>(share, 1) * disk.inodes);
}

// Says, once an hour, why the room cannot be kept.
static void report_no_room(unsigned long long min_free, const space &need, const space &room,
                           const survey &s)
{
    static throttle complained;
    char what[64];

    if (!once_per(&complained, HOUR, monotonic_now()))
        return;
    if (room.bytes < need.bytes)
        snprintf(what, sizeof what, "%llu MB", min_free / MB);
    else
        snprintf(what, sizeof what, "%llu inodes", need.inodes - 2);
    if (s.locked > 0)
        complain("cannot keep %s free in %s: %llu of its own snapshots cannot be removed (%.1f MB "
                 "and %llu inodes available)\n",
                 what, base_dir, s.locked, static_cast<double>(room.bytes) / MB, room.inodes);
    else if (room.bytes < need.bytes)
        complain("cannot keep %s free in %s: other files fill the disk (%.1f MB available)\n", what,
                 base_dir, static_cast<double>(room.bytes) / MB);
    else
        complain("cannot keep %s free in %s: other files fill the disk (%llu inodes available)\n",
                 what, base_dir, room.inodes);
}

// The day keep_days before today, as day_of gives it.
static long long first_day_kept()
{
    time_t now = time(nullptr);
    struct tm day;

    localtime_r(&now, &day);
    // Noon, so that a change of summer time cannot move the date.
    day.tm_hour = 12;
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    day.tm_mday -= keep_days;
    mktime(&day);
    return day_key(&day);
}

// A snapshot's stamp, as stamp_of gives it, counts this many a day.
static const long long DAY_STAMPS = 86400LL * 1000000;

// A round that removes snapshots, a step at a time, oldest day first: of
// the days before the day of `cut`, every snapshot; of that day, those
// stamped at or before it. A round of old days ends at the day before the
// first kept; a round that makes room where its survey found the room.
// The day worked on, open, with its entries read as far as they have been.
struct day_round {
    int base_fd;
    long long cut;
    bool making_room;
    long long last_day;
    open_day day;
    DIR *entries;
    bool removed_in_pass;
    removal r;
};

// Closes a day directory read by a round, and its entries.
static void close_day(DIR **entries, const open_day &day)
{
    closedir(*entries);
    *entries = nullptr;
    close(day.fd);
}

// Ends the work on the day under way: its directory goes when empty, and a
// round of old days prints its line.
static void finish_day(day_round *d, const char *base)
{
    close_day(&d->entries, d->day);
    remove_day_directory(d->base_fd, base, d->day.name);
    if (!d->making_room && d->r.count > 0) {
        char why[64];
        snprintf(why, sizeof why, ", older than %d days", keep_days);
        print_removal(d->r, why);
    }
}

// Starts on the next day of the round; false when there is none left.
static bool next_day(day_round *d, const char *base)
{
    char name[OWN_NAME_SIZE];
    long long day = oldest_day(d->base_fd, d->last_day, name);

    if (day == -1 || day > d->cut / DAY_STAMPS)
        return false;
    d->last_day = day;
    // A round of old days says what went of each day.
    if (!d->making_room)
        d->r = {};
    d->removed_in_pass = false;
    if (open_day_directory(d->base_fd, base, name, &d->day) &&
        (d->entries = read_directory(d->day.fd)) == nullptr)
        close(d->day.fd);
    return true;
}

// Whether the round removes the snapshot of that stamp, of the day under
// way.
static bool in_round(const day_round *d, long long stamp)
{
    return stamp != -1 && (d->last_day < d->cut / DAY_STAMPS || stamp <= d->cut);
}

// Takes entries of the day under way, removing the snapshots of the round
// among them, until `limit` are taken or the deadline has passed. At the
// end of its entries a round of old days reads them once more if any went
// (entries removed while reading may hide others), and else ends the day;
// a round that makes room ends it, as what is left is found by its next
// survey. Returns the entries taken.
static int remove_entries(day_round *d, const char *base, int limit, double deadline)
{
    struct dirent *entry;
    int taken = 0;

    while (taken < limit && monotonic_now() < deadline) {
        if ((entry = readdir(d->entries)) == nullptr) {
            if (d->making_room || !d->removed_in_pass) {
                finish_day(d, base);
                return taken;
            }
            rewinddir(d->entries);
            d->removed_in_pass = false;
            continue;
        }
        taken++;
        if (in_round(d, stamp_of(entry->d_name)) && is_type(d->day.fd, entry, S_IFREG) &&
            remove_snapshot(base, d->day, entry->d_name, &d->r))
            d->removed_in_pass = true;
    }
    return taken;
}

// One step of the round: at most `entries` entries or STEP_SECONDS.
// Returns false once it is over; its base directory is then closed.
static bool round_step(day_round *d, const char *base, int entries)
{
    double deadline = monotonic_now() + STEP_SECONDS;
    int taken = 0;
    bool over = false;

    while (!over && taken < entries && monotonic_now() < deadline) {
        if (d->entries == nullptr) {
            over = !next_day(d, base);
            continue;
        }
        // One no longer of its name is left alone.
        if (!still_in_place(d->base_fd, d->day)) {
            close_day(&d->entries, d->day);
            continue;
        }
        // The directory is checked again at least every 256 entries.
        taken += remove_entries(d, base, std::min(entries - taken, 256), deadline);
    }
    if (!over)
        return true;
    close(d->base_fd);
    d->base_fd = -1;
    return false;
}

static day_round round_of_days = {-1, 0, false, 0, {}, nullptr, false, {}};

bool remove_days_step(const char *base, long long first_kept)
{
    day_round *d = &round_of_days;

    if (d->base_fd == -1) {
        d->base_fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d->base_fd == -1)
            return false;
        d->cut = first_kept * DAY_STAMPS - 1;
        d->last_day = -1;
    }
    return round_step(d, base, STEP_ENTRIES);
}

void remove_old_days()
{
    static throttle rounds;
    static bool under_way = false;
    static long long first_kept;

    if (keep_days == 0)
        return;
    if (!under_way) {
        if (!once_per(&rounds, HOUR, monotonic_now()))
            return;
        first_kept = first_day_kept();
    }
    under_way = remove_days_step(base_dir, first_kept);
}

// The snapshots of the day under survey are counted by the second of the
// day they were taken in: the removal stops at the end of a second, so
// that it removes at most the others of that second past what the room
// needs, and never one newer than one it keeps.
static const int BUCKET_SECONDS = 1;
static const int BUCKETS = 86400 / BUCKET_SECONDS;

struct bucket {
    unsigned long long bytes, count;
};

// A round that makes room: first a survey reads the days, oldest first, a
// step at a time, counting the snapshots it may remove, until those would
// make the target; then they are removed (see day_round). A survey that
// finds the room cannot be made removes nothing. What the survey is at: the
// room at the start, what the days read hold, the day under way (whether
// its files may be removed, and why not) and its buckets.
struct room_round {
    unsigned long long min_free;
    space need, target, room;
    survey s, before;
    long long last_day;
    open_day day;
    DIR *entries;
    bool removable;
    int why;
    bucket buckets[BUCKETS];
    day_round removal;
};

static room_round room_work = {0, {}, {}, {}, {}, {}, -1, {}, nullptr, false, 0, {},
                               {-1, 0, true, 0, {}, nullptr, false, {}}};
// When a round last ended without the room: until RECHECK later, a
// snapshot is saved without waiting for another.
static throttle in_vain;
// What the last survey found.
static survey last_survey;

static bool under_way(const room_round *w)
{
    return w->removal.base_fd != -1;
}

// Ends the round: says what it removed, and when the room is still short,
// why; no round starts again for a while then.
static void end_room_round(room_round *w, const char *base)
{
    // A survey in vain ends with its base directory still open.
    if (w->removal.base_fd != -1)
        close(w->removal.base_fd);
    w->removal.base_fd = -1;
    if (w->removal.r.count > 0) {
        char why[64];
        if (w->room.bytes < w->need.bytes)
            snprintf(why, sizeof why, " to keep %llu MB free", w->min_free / MB);
        else
            snprintf(why, sizeof why, " to keep %llu inodes free", w->need.inodes - 2);
        print_removal(w->removal.r, why);
    }
    last_survey = w->s;
    space room = available(base);
    if (!enough(room, w->need)) {
        in_vain = {true, monotonic_now()};
        report_no_room(w->min_free, w->need, room, w->s);
    }
}

// The stamp up to which the days read make the target, or -1 while they
// do not: within the day last read, the end of the first bucket that does.
static long long cut_of(const room_round *w)
{
    unsigned long long bytes =
        w->target.bytes > w->room.bytes ? w->target.bytes - w->room.bytes : 0;
    unsigned long long inodes =
        w->target.inodes > w->room.inodes ? w->target.inodes - w->room.inodes : 0;
    bucket sum = {w->before.bytes, w->before.count};

    if (w->s.bytes < bytes || w->s.count < inodes)
        return -1;
    for (int i = 0; i < BUCKETS - 1; i++) {
        sum.bytes += w->buckets[i].bytes;
        sum.count += w->buckets[i].count;
        if (sum.bytes >= bytes && sum.count >= inodes)
            return (w->last_day * 86400 + (i + 1) * BUCKET_SECONDS) * 1000000 - 1;
    }
    return (w->last_day + 1) * DAY_STAMPS - 1;
}

// Starts the survey of the next day; false when there is none left.
static bool survey_next_day(room_round *w, const char *base)
{
    char name[OWN_NAME_SIZE];
    long long day = oldest_day(w->removal.base_fd, w->last_day, name);

    if (day == -1)
        return false;
    w->last_day = day;
    w->before = w->s;
    memset(w->buckets, 0, sizeof w->buckets);
    w->removable = faccessat(w->removal.base_fd, name, W_OK | X_OK, AT_EACCESS) == 0;
    w->why = errno;
    if (!open_day_directory(w->removal.base_fd, base, name, &w->day)) {
        w->s.locked++;
        return true;
    }
    if ((w->entries = read_directory(w->day.fd)) == nullptr)
        close(w->day.fd);
    return true;
}

// Ends the survey of the day under way; says when its snapshots cannot be
// removed.
static void survey_day_done(room_round *w, const char *base)
{
    close_day(&w->entries, w->day);
    if (!w->removable && w->s.locked > w->before.locked)
        report_unremovable(base, w->day.name, nullptr, w->why);
}

// Counts the snapshots among the entries of the day under survey, until
// the deadline has passed or the day ends.
static void survey_entries(room_round *w, const char *base, double deadline)
{
    struct dirent *entry;
    struct stat st;

    while (monotonic_now() < deadline) {
        if ((entry = readdir(w->entries)) == nullptr) {
            survey_day_done(w, base);
            return;
        }
        long long stamp = stamp_of(entry->d_name);
        if (stamp == -1 || fstatat(w->day.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1 ||
            !S_ISREG(st.st_mode))
            continue;
        if (!w->removable) {
            w->s.locked++;
            continue;
        }
        unsigned long long blocks = static_cast<unsigned long long>(st.st_blocks) * 512;
        bucket *b = &w->buckets[std::min<long long>(stamp % DAY_STAMPS / 1000000 / BUCKET_SECONDS,
                                                    BUCKETS - 1)];
        w->s.count++;
        w->s.bytes += blocks;
        b->count++;
        b->bytes += blocks;
    }
}

// One step of the survey; once the days read make the target, the removal
// starts. Returns false when the survey found the room cannot be made.
static bool survey_step(room_round *w, const char *base)
{
    double deadline = monotonic_now() + STEP_SECONDS;

    while (monotonic_now() < deadline) {
        if (w->entries == nullptr) {
            long long cut = w->last_day == -1 ? -1 : cut_of(w);
            if (cut != -1) {
                w->removal.cut = cut;
                w->removal.last_day = -1;
                return true;
            }
            if (!survey_next_day(w, base))
                return false;
            continue;
        }
        survey_entries(w, base, deadline);
    }
    return true;
}

bool room_wanted(const char *base, unsigned long long min_free, size_t size)
{
    room_round *w = &room_work;
    unsigned long long keep_inodes = inodes_to_keep(base, min_free);
    // Room for the snapshot and for the directory of its day.
    space need = {min_free + size, keep_inodes + 2};
    space room = available(base);

    if (enough(room, need))
        return false;
    if (under_way(w))
        return true;
    if (in_vain.done && seconds_since(in_vain.at) < RECHECK) {
        report_no_room(min_free, need, room, last_survey);
        return false;
    }
    w->removal.base_fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->removal.base_fd == -1)
        return false;
    in_vain = {};
    w->min_free = min_free;
    w->need = need;
    w->target = {need.bytes + std::max<unsigned long long>(min_free / 20, 3 * size),
                 need.inodes + std::max<unsigned long long>(keep_inodes / 20, 3)};
    w->room = room;
    w->s = w->before = {};
    w->last_day = -1;
    w->removal.cut = -1;
    w->removal.r = {};
    return true;
}

bool room_step(const char *base)
{
    room_round *w = &room_work;

    if (!under_way(w))
        return false;
    // Removing what cannot make the room would only throw pictures away;
    // the removal starts at the step after the survey that found it can.
    if (w->removal.cut == -1) {
        if (survey_step(w, base))
            return true;
        end_room_round(w, base);
        return false;
    }
    // A snapshot waits for it: only the time bounds its steps.
    if (round_step(&w->removal, base, INT_MAX))
        return true;
    end_room_round(w, base);
    return false;
}

bool keep_free_space(size_t size)
{
    return min_free_mb == 0 || !room_wanted(base_dir, min_free_mb * MB, size);
}

void make_free_space()
{
    if (min_free_mb != 0)
        room_step(base_dir);
}

void finish_free_space()
{
    if (min_free_mb != 0)
        while (room_step(base_dir)) {
        }
}
