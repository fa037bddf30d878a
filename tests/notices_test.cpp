// The decisions of the notices, driven by the times they are given: built
// with the report test build's settings (a grace of 6 s, a report at 09:00).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "notices.h"

namespace {

// A zone for the length of a test.
class zone {
  public:
    explicit zone(const char *name)
    {
        setenv("TZ", name, 1);
        tzset();
    }
    ~zone()
    {
        unsetenv("TZ");
        tzset();
    }
};

// Seconds since the epoch of a UTC date and time "YYYY-MM-DD HH:MM".
time_t utc(const char *moment)
{
    struct tm t = {};
    strptime(moment, "%Y-%m-%d %H:%M", &t);
    return timegm(&t);
}

const time_t WALL = utc("2026-03-07 08:00");

TEST(NoticeDecisions, LostAtTheGraceAndRetriedAMinuteAfterAFailure)
{
    notice_state n = {};
    n.on_disk.lost_since = WALL;
    n.lost_at = 1000;
    const struct {
        double mono;
        bool mailed;
        double failed_at;  // 0: no failure
        bool due;
    } cases[] = {
        {1005.9, false, 0, false},  // within the grace
        {1006.0, false, 0, true},   // at the grace
        {5000.0, false, 0, true},   // long after
        {1006.0, true, 0, false},   // mailed already
        {1065.9, false, 1006, false},  // a failure under a minute ago
        {1066.0, false, 1006, true},   // a minute after it
    };
    for (const auto &c : cases) {
        n.on_disk.lost_mailed = c.mailed;
        n.failed[NOTICE_LOST] = {c.failed_at != 0, c.failed_at};
        // The wall clock says nothing here: it may have stepped either way.
        for (time_t wall : {WALL - 3600, WALL + 3600})
            EXPECT_EQ(lost_due(n, {c.mono, wall}), c.due) << c.mono << " " << c.failed_at;
    }
    n = {};
    EXPECT_FALSE(lost_due(n, {5000, WALL})) << "no loss";
}

TEST(NoticeDecisions, BackOnceSettledAndRetriedAMinuteAfterAFailure)
{
    notice_state n = {};
    const struct {
        bool owed, watching;
        double failed_at;
        double mono;
        bool due;
    } cases[] = {
        {false, true, 0, 2000, false},
        {true, false, 0, 2000, false},  // back, but not settled yet
        {true, true, 0, 2000, true},
        {true, true, 1990, 2049.9, false},
        {true, true, 1990, 2050, true},
    };
    for (const auto &c : cases) {
        n.on_disk.back_owed = c.owed;
        n.watching = c.watching;
        n.failed[NOTICE_BACK] = {c.failed_at != 0, c.failed_at};
        EXPECT_EQ(back_due(n, {c.mono, WALL}), c.due) << c.owed << c.watching << " " << c.mono;
    }
}

TEST(NoticeDecisions, CountsSavedAtMostOncePerGap)
{
    notice_state n = {};
    const struct {
        bool counted;
        double saved_at;  // 0: never saved
        double mono;
        bool due;
    } cases[] = {
        {false, 0, 2000, false},                          // nothing to save
        {true, 0, 2000, true},                            // never saved
        {true, 1990, 1990, false},                        // saved just now
        {true, 1990, 1990 + COUNTS_SAVE_GAP - 0.1, false},
        {true, 1990, 1990 + COUNTS_SAVE_GAP, true},
        {false, 1990, 5000, false},
    };
    for (const auto &c : cases) {
        n.counted = c.counted;
        n.saved = {c.saved_at != 0, c.saved_at};
        for (time_t wall : {WALL - 3600, WALL + 3600})
            EXPECT_EQ(counts_due(n, {c.mono, wall}), c.due) << c.counted << " " << c.mono;
    }
}

TEST(NoticeDecisions, ReportAtItsTimeOnceADayAndOnALateStartWithinFiveMinutes)
{
    zone z("UTC");
    notice_state n = {};
    const time_t nine = utc("2026-03-07 09:00");
    const struct {
        time_t started, now;
        long long report_day;
        double failed_at;
        bool due;
    } cases[] = {
        {WALL, nine - 1, 0, 0, false},
        {WALL, nine, 0, 0, true},
        {WALL, nine + 3 * 3600, 0, 0, true},     // the run was there: late, but sent
        {WALL, nine, 20260307, 0, false},        // sent today
        {WALL, nine + 86400, 20260307, 0, true}, // the next day
        {nine + 299, nine + 299, 0, 0, true},    // a start within 5 minutes
        {nine + 300, nine + 300, 0, 0, false},   // a start after them
        {WALL, nine + 59, 0, 10, false},         // a failure under a minute ago
        {WALL, nine + 60, 0, 10, true},
    };
    for (const auto &c : cases) {
        n.there_since = c.started;
        n.on_disk.report_day = c.report_day;
        n.failed[NOTICE_REPORT] = {c.failed_at != 0, c.failed_at};
        double mono = 10 + static_cast<double>(c.now - nine);
        EXPECT_EQ(report_due(n, {mono, c.now}), c.due) << c.started << " " << c.now;
    }
}

TEST(NoticeDecisions, ReportMomentOnDaylightSavingDays)
{
    zone z("Europe/Berlin");
    long long today;
    const struct {
        time_t now;
        int at;
        time_t moment;
        long long day;
    } cases[] = {
        // An ordinary winter day: 09:00 CET.
        {utc("2026-03-07 12:00"), 9 * 60, utc("2026-03-07 08:00"), 20260307},
        // Spring: 02:30 does not exist; the first moment after it, 03:00 CEST.
        {utc("2026-03-29 10:00"), 2 * 60 + 30, utc("2026-03-29 01:00"), 20260329},
        // The same day, a time it has: 09:00 CEST.
        {utc("2026-03-29 10:00"), 9 * 60, utc("2026-03-29 07:00"), 20260329},
        // Autumn: 02:30 comes twice; the first, in CEST.
        {utc("2026-10-25 10:00"), 2 * 60 + 30, utc("2026-10-25 00:30"), 20261025},
        // Midnight is not the day before's.
        {utc("2026-10-25 10:00"), 0, utc("2026-10-24 22:00"), 20261025},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(report_moment(c.now, c.at, &today), c.moment) << c.at << " on " << c.day;
        EXPECT_EQ(today, c.day);
    }
}

}  // namespace
