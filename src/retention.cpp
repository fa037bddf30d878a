#include "retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cctv.h"
#include "output.h"

static const unsigned long long MB = 1024 * 1024;
static const long HOUR = 3600;
// The oldest snapshots of a day are taken this many at a time, so that a
// round never holds a list of every file.
static const int BATCH = 1024;
// Longest name of a day directory or snapshot file that is ours, with its
// terminating zero.
static const size_t NAME_SIZE = sizeof "9999.12.31_23:59:60.999999.jpg";

struct snapshot {
    long long stamp;
    char name[NAME_SIZE];
};

// What a round removed: how many snapshots, their bytes, and the first and
// last day they were of; and the bytes available, as last read and raised
// by the blocks of each file removed since.
struct removal {
    int count;
    unsigned long long bytes;
    unsigned long long free_bytes;
    char first_day[NAME_SIZE];
    char last_day[NAME_SIZE];
};

static snapshot batch[BATCH];

// Reads count decimal numbers, each of at most 9 digits, that make up all
// len chars of text with one char between each two; the chars between are
// left for the caller to check.
static bool read_numbers(const char *text, size_t len, long *values, int count)
{
    size_t i = 0;

    for (int k = 0; k < count; k++) {
        if (k > 0 && i++ >= len)
            return false;
        size_t first = i;
        values[k] = 0;
        while (i < len && i - first < 9 && text[i] >= '0' && text[i] <= '9')
            values[k] = values[k] * 10 + (text[i++] - '0');
        if (i == first)
            return false;
    }
    return i == len;
}

long long day_of(const char *name)
{
    long v[3];
    char again[DAY_SIZE];
    struct tm day = {};

    if (!read_numbers(name, strlen(name), v, 3) || v[0] < 1 || v[0] > 9999 || v[1] < 1 ||
        v[1] > 12 || v[2] < 1 || v[2] > 31)
        return -1;
    day.tm_year = v[0] - 1900;
    day.tm_mon = v[1] - 1;
    day.tm_mday = v[2];
    print_day(again, &day);
    return strcmp(again, name) == 0 ? v[0] * 10000LL + v[1] * 100 + v[2] : -1;
}

long long stamp_of(const char *name)
{
    size_t len = strlen(name), suffix = sizeof SNAPSHOT_SUFFIX - 1;
    long v[7];
    char again[FILENAME_BUF_SIZE];
    struct tm moment = {};

    if (len <= suffix || len >= NAME_SIZE || strcmp(name + len - suffix, SNAPSHOT_SUFFIX) != 0 ||
        !read_numbers(name, len - suffix, v, 7) || v[0] < 1 || v[0] > 9999 || v[1] < 1 ||
        v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60 ||
        v[6] > 999999)
        return -1;
    moment.tm_year = v[0] - 1900;
    moment.tm_mon = v[1] - 1;
    moment.tm_mday = v[2];
    moment.tm_hour = v[3];
    moment.tm_min = v[4];
    moment.tm_sec = v[5];
    print_time_stamp(again, &moment, v[6]);
    if (strncmp(again, name, len - suffix) != 0 || again[len - suffix] != 0)
        return -1;
    long long day_key = v[0] * 10000LL + v[1] * 100 + v[2];
    return (day_key * 86400LL + (v[3] * 60 + v[4]) * 60 + v[5]) * 1000000LL + v[6];
}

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

// Bytes available to the program's user on the file system of base; as
// good as unlimited when that cannot be read, so that nothing is removed.
static unsigned long long available(const char *base)
{
    struct statvfs fs;

    if (statvfs(base, &fs) == -1)
        return ULLONG_MAX;
    return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

static bool remove_snapshot(int day_fd, const char *day, const char *name, removal *r)
{
    struct stat st;

    if (fstatat(day_fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1 || unlinkat(day_fd, name, 0) == -1)
        return false;
    if (r->count++ == 0)
        snprintf(r->first_day, NAME_SIZE, "%s", day);
    snprintf(r->last_day, NAME_SIZE, "%s", day);
    r->bytes += st.st_size;
    r->free_bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
    return true;
}

// Whether target bytes are available under base. The file system is asked
// only once the count kept in r says so, not after every file.
static bool reached(const char *base, unsigned long long target, removal *r)
{
    return r->free_bytes >= target && (r->free_bytes = available(base)) >= target;
}

// Removes the snapshots of one day directory, oldest first, until target
// bytes are available under base; then the directory too, when it is left
// empty. Returns whether the target was reached.
static bool free_day(int base_fd, const char *base, const char *day, unsigned long long target,
                     removal *r)
{
    int day_fd = openat(base_fd, day, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool removed = true;

    if (day_fd == -1)
        return false;
    // A batch of which nothing could be removed ends it: those would come
    // back at every scan.
    while (removed) {
        int count = oldest_snapshots(day_fd);
        removed = false;
        for (int i = 0; i < count; i++) {
            if (reached(base, target, r)) {
                close(day_fd);
                return true;
            }
            removed = remove_snapshot(day_fd, day, batch[i].name, r) || removed;
        }
    }
    close(day_fd);
    // Fails, as it should, when other files are left in it.
    unlinkat(base_fd, day, AT_REMOVEDIR);
    return reached(base, target, r);
}

// Prints the line of a round: what it removed, and why.
static void print_removal(const removal &r, const char *why)
{
    char days[2 * NAME_SIZE + 4];

    if (strcmp(r.first_day, r.last_day) != 0)
        snprintf(days, sizeof days, "%s to %s", r.first_day, r.last_day);
    else
        snprintf(days, sizeof days, "%s", r.first_day);
    say("removed %d snapshots (%.1f MB) of %s%s\n", r.count, static_cast<double>(r.bytes) / MB,
        days, why);
}

unsigned long long make_room(const char *base, unsigned long long min_free, size_t size)
{
    unsigned long long need = min_free + size;
    unsigned long long target = need + std::max<unsigned long long>(min_free / 20, 3 * size);
    unsigned long long free_bytes = available(base);
    removal r = {};
    char day[NAME_SIZE];
    long long after = -1;
    int base_fd;

    if (free_bytes >= need)
        return free_bytes;
    r.free_bytes = free_bytes;
    base_fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd == -1)
        return free_bytes;
    while ((after = oldest_day(base_fd, after, day)) != -1 &&
           !free_day(base_fd, base, day, target, &r)) {
    }
    close(base_fd);
    if (r.count > 0) {
        char why[64];
        snprintf(why, sizeof why, " to keep %llu MB free", min_free / MB);
        print_removal(r, why);
    }
    return available(base);
}

// True at the first call with *last at -1, and then once an hour has
// passed since the last time it was true.
static bool once_an_hour(long *last)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    if (*last != -1 && now.tv_sec - *last < HOUR)
        return false;
    *last = now.tv_sec;
    return true;
}

void keep_free_space(size_t size)
{
    static long last_complaint = -1;
    unsigned long long free_bytes;

    if (min_free_mb == 0)
        return;
    free_bytes = make_room(base_dir, min_free_mb * MB, size);
    if (free_bytes < min_free_mb * MB + size && once_an_hour(&last_complaint))
        complain("cannot keep %llu MB free in %s: other files fill the disk (%.1f MB available)\n",
                 min_free_mb, base_dir, static_cast<double>(free_bytes) / MB);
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
    return (day.tm_year + 1900) * 10000LL + (day.tm_mon + 1) * 100 + day.tm_mday;
}

void remove_old_days()
{
    static long last = -1;
    long long first_kept, after = -1;
    char day[NAME_SIZE];
    int base_fd;

    if (keep_days == 0 || !once_an_hour(&last))
        return;
    first_kept = first_day_kept();
    base_fd = open(base_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd == -1)
        return;
    while ((after = oldest_day(base_fd, after, day)) != -1 && after < first_kept) {
        removal r = {};
        free_day(base_fd, base_dir, day, ULLONG_MAX, &r);
        if (r.count > 0) {
            char why[64];
            snprintf(why, sizeof why, ", older than %d days", keep_days);
            print_removal(r, why);
        }
    }
    close(base_fd);
}
