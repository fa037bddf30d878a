// The day directory and the time stamp, from fixed local times.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "cctv.h"
#include "names.h"
#include "state.h"

static struct tm local_time(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(Names, TimeStampHasNoLeadingZeros)
{
    const struct {
        struct tm time;
        long usec;
        const char *stamp;
    } cases[] = {
        {local_time(2026, 3, 7, 9, 5, 2), 40, "2026.3.7_9:5:2.40"},
        {local_time(2026, 3, 7, 9, 5, 2), 5, "2026.3.7_9:5:2.5"},
        {local_time(2026, 1, 1, 0, 0, 0), 0, "2026.1.1_0:0:0.0"},
        {local_time(2026, 12, 31, 23, 59, 59), 999999, "2026.12.31_23:59:59.999999"},
    };
    for (const auto &c : cases) {
        char filename_buf[FILENAME_BUF_SIZE];
        print_time_stamp(filename_buf, &c.time, c.usec);
        EXPECT_STREQ(filename_buf, c.stamp);
    }
}

// The day directory is the base plus the date; a snapshot's name is its
// stamp and ".jpg", its path the two with a slash between.
TEST(Names, DayDirectoryAndSnapshotPath)
{
    const struct {
        struct tm time;
        const char *date, *stamp;
    } cases[] = {
        {local_time(2026, 3, 7, 9, 5, 2), "2026.3.7", "2026.3.7_9:5:2.40"},
        {local_time(2026, 12, 31, 23, 59, 59), "2026.12.31", "2026.12.31_23:59:59.999999"},
    };
    for (const auto &c : cases) {
        char dir[DIR_NAME_SIZE], name[SNAPSHOT_NAME_SIZE], path[FULL_FILENAME_SIZE];
        print_day_directory(dir, &c.time);
        print_snapshot_name(name, c.stamp);
        print_snapshot_path(path, dir, c.stamp);
        EXPECT_EQ(std::string(dir), std::string(base_dir) + c.date);
        EXPECT_EQ(std::string(name), std::string(c.stamp) + ".jpg");
        EXPECT_EQ(std::string(path), std::string(base_dir) + c.date + "/" + c.stamp + ".jpg");
    }
}

// The stamp of now, as a comparable number of microseconds of local time:
// seconds counted as if every month had 31 days (enough to order stamps).
static long long stamp_usec(const char *stamp)
{
    int year, month, day, hour, minute, second;
    long usec;
    EXPECT_EQ(sscanf(stamp, "%d.%d.%d_%d:%d:%d.%ld", &year, &month, &day, &hour, &minute, &second,
                     &usec),
              7)
        << stamp;
    long long days = (year * 12LL + month) * 31 + day;
    return ((days * 24 + hour) * 60 + minute) * 60 * 1000000LL + second * 1000000LL + usec;
}

static long long now_usec()
{
    struct timespec now;
    struct tm local;
    char stamp[FILENAME_BUF_SIZE];
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &local);
    print_time_stamp(stamp, &local, now.tv_nsec / 1000);
    return stamp_usec(stamp);
}

// Date, second and microseconds come from one clock reading: across a few
// second boundaries, every stamp lies between the readings taken just
// before and just after it, and the local time given back is the stamp's.
TEST(Names, StampIsOneClockReading)
{
    long long end = now_usec() + 2500000;
    for (long long before = now_usec(); before < end; before = now_usec()) {
        char filename_buf[FILENAME_BUF_SIZE], again[FILENAME_BUF_SIZE];
        struct tm local;
        make_filename(filename_buf, &local);
        long long stamp = stamp_usec(filename_buf), after = now_usec();
        ASSERT_LE(before, stamp) << filename_buf;
        ASSERT_LE(stamp, after) << filename_buf;
        print_time_stamp(again, &local, 0);
        ASSERT_EQ(std::string(filename_buf).substr(0, strrchr(filename_buf, '.') - filename_buf),
                  std::string(again).substr(0, strrchr(again, '.') - again));
    }
}

// Retention knows a name only by printing it back with the functions above:
// every name they make is read back as its day and moment, in order, and
// a name they would not make is not the program's.
TEST(Names, RetentionReadsBackEveryNameMade)
{
    const struct {
        struct tm time;
        long usec;
    } cases[] = {
        {local_time(1999, 12, 31, 23, 59, 59), 999999},
        {local_time(2000, 1, 1, 0, 0, 0), 0},
        {local_time(2026, 3, 7, 9, 5, 2), 40},
        {local_time(2028, 2, 29, 12, 0, 0), 5},
        {local_time(2028, 10, 10, 10, 10, 10), 100000},
        {local_time(9999, 12, 31, 23, 59, 60), 999999},
    };
    long long previous = -1;
    for (const auto &c : cases) {
        char day[DAY_SIZE], stamp[FILENAME_BUF_SIZE];
        print_day(day, &c.time);
        print_time_stamp(stamp, &c.time, c.usec);
        std::string name = std::string(stamp) + SNAPSHOT_SUFFIX;
        long long expected_day =
            (c.time.tm_year + 1900) * 10000LL + (c.time.tm_mon + 1) * 100 + c.time.tm_mday;
        EXPECT_EQ(day_of(day), expected_day) << day;
        long long moment = stamp_of(name.c_str());
        EXPECT_GT(moment, previous) << name;
        previous = moment;
        EXPECT_EQ(moment % 1000000, c.usec) << name;
    }
}

TEST(Names, RetentionRejectsNamesNotMade)
{
    for (const char *day : {"2026.03.7", "2026.3.07", "2026-3-7", "2026.3.7.", "+2026.3.7",
                            "2026.13.1", "2026.3.0", "10000.1.1", "2026.3", "", STATE_NAME,
                            "cctv.state.new"})
        EXPECT_EQ(day_of(day), -1) << day;
    for (const char *name : {"2026.3.7_09:5:2.40.jpg", "2026.3.7_9:5:2.040.jpg",
                             "2026.3.7_9:5:2.40.jpeg", "2026.3.7_9:5:2.40.jpg.tmp",
                             "2026.3.7_9:5:2.40", "2026.3.7-9:5:2.40.jpg", "2026.3.7_24:0:0.0.jpg",
                             "2026.3.7_9:5:2.1000000.jpg", ".jpg", "2026.3.7.jpg", STATE_NAME})
        EXPECT_EQ(stamp_of(name), -1) << name;
}
