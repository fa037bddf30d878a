#include "names.h"

#include <cstdio>
#include <cstring>

long read_clock(struct tm *local)
{
    struct timespec now;

    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, local);
    return now.tv_nsec / 1000;
}

void print_day(char *day, const struct tm *now)
{
    snprintf(day, DAY_SIZE, "%d.%d.%d", now->tm_year + 1900, now->tm_mon + 1, now->tm_mday);
}

void print_day_directory(char *dir, const struct tm *now)
{
    char day[DAY_SIZE];

    print_day(day, now);
    snprintf(dir, DIR_NAME_SIZE, "%s%s", base_dir, day);
}

void print_time_stamp(char *filename, const struct tm *now, long usec)
{
    snprintf(filename, FILENAME_BUF_SIZE, "%d.%d.%d_%d:%d:%d.%ld", now->tm_year + 1900,
             now->tm_mon + 1, now->tm_mday, now->tm_hour, now->tm_min, now->tm_sec, usec);
}

void print_snapshot_name(char *name, const char *stamp)
{
    snprintf(name, SNAPSHOT_NAME_SIZE, "%s%s", stamp, SNAPSHOT_SUFFIX);
}

void print_snapshot_path(char *path, const char *dir, const char *stamp)
{
    snprintf(path, FULL_FILENAME_SIZE, "%s/%s%s", dir, stamp, SNAPSHOT_SUFFIX);
}

long long day_key(const struct tm *local)
{
    return (local->tm_year + 1900) * 10000LL + (local->tm_mon + 1) * 100 + local->tm_mday;
}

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
    return strcmp(again, name) == 0 ? day_key(&day) : -1;
}

long long stamp_of(const char *name)
{
    size_t len = strlen(name), suffix = sizeof SNAPSHOT_SUFFIX - 1;
    long v[7];
    char again[FILENAME_BUF_SIZE];
    struct tm moment = {};

    if (len <= suffix || len >= OWN_NAME_SIZE || strcmp(name + len - suffix, SNAPSHOT_SUFFIX) != 0 ||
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
    return (day_key(&moment) * 86400LL + (v[3] * 60 + v[4]) * 60 + v[5]) * 1000000LL + v[6];
}
