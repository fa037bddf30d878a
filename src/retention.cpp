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
#include "stop.h"
#include "timing.h"

static const unsigned long long MB = 1024 * 1024;
static const long HOUR = 3600;
// The oldest snapshots of a day are taken this many at a time, so that a
// round never holds a list of every file.
static const int BATCH = 1024;
// A step of a round of old days ends after this many entries, or after this
// many seconds: the loop goes on watching between steps.
static const int STEP_ENTRIES = 5000;
static const double STEP_SECONDS = 0.05;
// After finding that removing its own snapshots cannot make the room asked
// for, the program looks again only after this many seconds.
static const long RECHECK = 60;
// The causes of failed removals remembered, each reported once an hour.
static const int REPORTED_SIZE = 64;

struct snapshot {
    long long stamp;
    char name[OWN_NAME_SIZE];
};

// Room on the file system of the base directory, available to the
// program's user: bytes, and inodes (each file and directory takes one).
struct space {
    unsigned long long bytes, inodes;
};

// What a round removed: how many snapshots, their bytes, and the first and
// last day they were of; and the room, as last read and raised by what each
// file removed since gave back.
struct removal {
    int count;
    unsigned long long bytes;
    space room;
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

static snapshot batch[BATCH];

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

static bool older(const snapshot &a, const snapshot &b)
{
    return a.stamp < b.stamp;
}

// Fills batch with the oldest snapshots of the day directory day_fd, at
// most BATCH, oldest first; returns their count.
static int oldest_snapshots(int day_fd)
{
    DIR *dir = read_directory(day_fd);
    struct dirent *entry;
    int count = 0;

    if (dir == nullptr)
        return 0;
    // A heap whose top is the newest of those kept.
    while ((entry = readdir(dir)) != nullptr) {
        long long stamp = stamp_of(entry->d_name);
        if (stamp == -1 || (count == BATCH && stamp >= batch[0].stamp) ||
            !is_type(day_fd, entry, S_IFREG))
            continue;
        if (count == BATCH)
            std::pop_heap(batch, batch + count--, older);
        batch[count].stamp = stamp;
        memcpy(batch[count].name, entry->d_name, strlen(entry->d_name) + 1);
        std::push_heap(batch, batch + ++count, older);
    }
    closedir(dir);
    std::sort_heap(batch, batch + count, older);
    return count;
}

// The room on the file system of base; as good as unlimited when that
// cannot be read, so that nothing is removed. A file system that counts no
// inodes has no limit on them.
static space available(const char *base)
{
    struct statvfs fs;

    if (statvfs(base, &fs) == -1)
        return {ULLONG_MAX, ULLONG_MAX};
    return {static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize,
            fs.f_files == 0 ? ULLONG_MAX : static_cast<unsigned long long>(fs.f_favail)};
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
    r->room.bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
    r->room.inodes++;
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

// Whether the target is available under base. The file system is asked
// only once the count kept in r says so, not after every file.
static bool reached(const char *base, const space &target, removal *r)
{
    return enough(r->room, target) && enough(r->room = available(base), target);
}

// Counts the snapshots of one day directory into s: those it may remove
// when the directory lets the program's user remove its files.
static void survey_day(int base_fd, const char *base, const char *name, survey *s)
{
    open_day day;
    struct dirent *entry;
    struct stat st;
    bool removable = faccessat(base_fd, name, W_OK | X_OK, AT_EACCESS) == 0;
    int why = errno;
    unsigned long long locked = s->locked;

    if (!open_day_directory(base_fd, base, name, &day)) {
        s->locked++;
        return;
    }
    DIR *dir = read_directory(day.fd);
    while (dir != nullptr && (entry = readdir(dir)) != nullptr) {
        if (stamp_of(entry->d_name) == -1 ||
            fstatat(day.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(st.st_mode))
            continue;
        if (!removable) {
            s->locked++;
            continue;
        }
        s->count++;
        s->bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
    }
    if (dir != nullptr)
        closedir(dir);
    close(day.fd);
    if (s->locked > locked && !removable)
        report_unremovable(base, name, nullptr, why);
}

static survey survey_snapshots(int base_fd, const char *base)
{
    survey s = {};
    char name[OWN_NAME_SIZE];

    for (long long day = -1; (day = oldest_day(base_fd, day, name)) != -1;)
        survey_day(base_fd, base, name, &s);
    return s;
}

// Removes the snapshots of one day directory, oldest first, until the
// target is available under base; then the directory too, when it is left
// empty. Returns whether the target was reached.
static bool free_day(int base_fd, const char *base, const char *name, const space &target,
                     removal *r)
{
    open_day day;
    bool removed = true;

    if (!open_day_directory(base_fd, base, name, &day))
        return false;
    // A batch of which nothing could be removed ends it: those would come
    // back at every scan.
    while (removed && !stop_requested() && still_in_place(base_fd, day)) {
        int count = oldest_snapshots(day.fd);
        removed = false;
        for (int i = 0; i < count; i++) {
            if (reached(base, target, r)) {
                close(day.fd);
                return true;
            }
            removed = remove_snapshot(base, day, batch[i].name, r) || removed;
        }
    }
    close(day.fd);
    remove_day_directory(base_fd, base, name);
    return reached(base, target, r);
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
    struct statvfs fs;

    if (statvfs(base, &fs) == -1 || fs.f_files == 0 || fs.f_blocks == 0)
        return 0;
    long double share = static_cast<long double>(min_free) / (static_cast<long double>(fs.f_blocks) *
                                                              fs.f_frsize);
    return static_cast<unsigned long long>(std::min<long double>(share, 1) * fs.f_files);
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

bool make_room(const char *base, unsigned long long min_free, size_t size)
{
    // When a survey last found that the room cannot be made.
    static throttle in_vain;
    static survey last;
    unsigned long long keep_inodes = inodes_to_keep(base, min_free);
    // Room for the snapshot and for the directory of its day.
    space need = {min_free + size, keep_inodes + 2};
    space target = {need.bytes + std::max<unsigned long long>(min_free / 20, 3 * size),
                    need.inodes + std::max<unsigned long long>(keep_inodes / 20, 3)};
    space room = available(base);
    removal r = {};
    char day[OWN_NAME_SIZE];
    int base_fd;

    if (enough(room, need))
        return true;
    if (in_vain.done && seconds_since(in_vain.at) < RECHECK) {
        report_no_room(min_free, need, room, last);
        return false;
    }
    base_fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd == -1)
        return false;
    // Removing what cannot make the room would only throw pictures away.
    last = survey_snapshots(base_fd, base);
    if ((room.bytes < target.bytes && room.bytes + last.bytes < target.bytes) ||
        (room.inodes < target.inodes && room.inodes + last.count < target.inodes)) {
        close(base_fd);
        in_vain = {true, monotonic_now()};
        report_no_room(min_free, need, room, last);
        return false;
    }
    in_vain = {};
    r.room = room;
    for (long long after = -1; (after = oldest_day(base_fd, after, day)) != -1 &&
                               !free_day(base_fd, base, day, target, &r) && !stop_requested();) {
    }
    close(base_fd);
    if (r.count > 0) {
        char why[64];
        if (room.bytes < need.bytes)
            snprintf(why, sizeof why, " to keep %llu MB free", min_free / MB);
        else
            snprintf(why, sizeof why, " to keep %llu inodes free", keep_inodes);
        print_removal(r, why);
    }
    room = available(base);
    if (enough(room, need))
        return true;
    report_no_room(min_free, need, room, last);
    return false;
}

void keep_free_space(size_t size)
{
    if (min_free_mb != 0)
        make_room(base_dir, min_free_mb * MB, size);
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

// A round that removes the days before first_kept, a step at a time: the
// day worked on, open, with its entries read as far as they have been.
struct day_round {
    int base_fd;
    long long first_kept;
    long long last_day;
    open_day day;
    DIR *entries;
    bool removed_in_pass;
    removal r;
};

static day_round round_of_days = {-1, 0, 0, {}, nullptr, false, {}};

// Ends the work on the day under way: its directory goes when empty, and
// its line is printed.
static void finish_day(day_round *d, const char *base)
{
    closedir(d->entries);
    d->entries = nullptr;
    close(d->day.fd);
    remove_day_directory(d->base_fd, base, d->day.name);
    if (d->r.count > 0) {
        char why[64];
        snprintf(why, sizeof why, ", older than %d days", keep_days);
        print_removal(d->r, why);
    }
}

// Leaves the day under way alone: it is no longer the one of its name.
static void drop_day(day_round *d)
{
    closedir(d->entries);
    d->entries = nullptr;
    close(d->day.fd);
}

// Starts on the next old day; false when there is none left.
static bool next_day(day_round *d, const char *base)
{
    char name[OWN_NAME_SIZE];
    long long day = oldest_day(d->base_fd, d->last_day, name);

    if (day == -1 || day >= d->first_kept)
        return false;
    d->last_day = day;
    d->r = {};
    d->removed_in_pass = false;
    if (open_day_directory(d->base_fd, base, name, &d->day) &&
        (d->entries = read_directory(d->day.fd)) == nullptr)
        close(d->day.fd);
    return true;
}

// Takes entries of the day under way, removing the snapshots among them,
// until `limit` are taken or the deadline has passed. At the end of its
// entries it reads them once more if any went (entries removed while
// reading may hide others), and else ends the day. Returns the entries
// taken.
static int remove_entries(day_round *d, const char *base, int limit,
                          double deadline)
{
    struct dirent *entry;
    int taken = 0;

    while (taken < limit && monotonic_now() < deadline) {
        if ((entry = readdir(d->entries)) == nullptr) {
            if (!d->removed_in_pass) {
                finish_day(d, base);
                return taken;
            }
            rewinddir(d->entries);
            d->removed_in_pass = false;
            continue;
        }
        taken++;
        if (stamp_of(entry->d_name) != -1 && is_type(d->day.fd, entry, S_IFREG) &&
            remove_snapshot(base, d->day, entry->d_name, &d->r))
            d->removed_in_pass = true;
    }
    return taken;
}

bool remove_days_step(const char *base, long long first_kept)
{
    day_round *d = &round_of_days;
    double deadline;
    int taken = 0;

    if (d->base_fd == -1) {
        d->base_fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d->base_fd == -1)
            return false;
        d->first_kept = first_kept;
        d->last_day = -1;
    }
    deadline = monotonic_now() + STEP_SECONDS;
    while (taken < STEP_ENTRIES && monotonic_now() < deadline) {
        if (d->entries == nullptr) {
            if (!next_day(d, base)) {
                close(d->base_fd);
                d->base_fd = -1;
                return false;
            }
            continue;
        }
        if (!still_in_place(d->base_fd, d->day)) {
            drop_day(d);
            continue;
        }
        // The directory is checked again at least every 256 entries.
        taken += remove_entries(d, base, std::min(STEP_ENTRIES - taken, 256), deadline);
    }
    return true;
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
