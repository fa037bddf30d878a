#include "notices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <opencv2/imgcodecs.hpp>

#include "config.h"
#include "names.h"
#include "retention.h"
#include "sendmail.h"
#include "state.h"
#include "timing.h"

// The notices of this run.
static notice_state notices;

static const long HOUR = 3600;
static const size_t TEXT_SIZE = 1024 + DIR_NAME_SIZE;

// Writes the state file anew, when this run keeps one: the counts are then
// saved.
static void save()
{
    if (!notices.kept)
        return;
    notices.counted = false;
    notices.saved = {true, monotonic_now()};
    save_state(&notices.on_disk);
}

// At exit: counts not yet saved, among them a detection whose mail ended
// the run.
static void save_counted()
{
    if (notices.counted)
        save();
}

void start_notices(bool live, instant now)
{
    static bool at_exit = false;

    if (!at_exit)
        at_exit = atexit(save_counted) == 0;
    notices = {};
    notices.kept = live || report_at >= 0;
    notices.there_since = now.wall;
    if (!notices.kept)
        return;
    load_state(&notices.on_disk, now.wall);
    state &st = notices.on_disk;
    // A loss that an earlier run recorded began that long before now.
    if (st.lost_since != 0)
        notices.lost_at = now.mono - std::max<long long>(0, now.wall - st.lost_since);
    else
        st.lost_mailed = 0;
    if (st.since == 0) {
        st.since = now.wall;
        save();
    }
}

bool camera_known()
{
    const state &st = notices.on_disk;

    return st.seen != 0 || st.lost_since != 0 || st.back_owed != 0;
}

bool loss_on_record()
{
    return notices.on_disk.lost_since != 0;
}

// The JPEG of frame as picture kind's, taken at now; none when it has
// none or cannot be encoded.
static void keep_picture(notice_kind kind, const cv::Mat &frame, time_t taken)
{
    std::vector<unsigned char> &picture = notices.pictures[kind];

    picture.clear();
    if (!frame.empty() && !cv::imencode(SNAPSHOT_SUFFIX, frame, picture))
        picture.clear();
    notices.taken[kind] = taken;
}

void note_watching(const cv::Mat &frame, instant now)
{
    notices.watching = true;
    if (notices.on_disk.back_owed != 0)
        keep_picture(NOTICE_BACK, frame, now.wall);
    if (notices.on_disk.seen != 0)
        return;
    notices.on_disk.seen = 1;
    save();
}

void note_camera_lost(const cv::Mat &last_frame, instant last, instant now)
{
    state &st = notices.on_disk;

    notices.watching = false;
    notices.pictures[NOTICE_BACK].clear();
    if (st.lost_since != 0)
        return;
    // A last frame from before a step of the wall clock may name a moment
    // ahead of now.
    st.lost_since = std::min(last.wall, now.wall);
    st.lost_mailed = 0;
    notices.lost_at = last.mono;
    notices.failed[NOTICE_LOST] = {};
    keep_picture(NOTICE_LOST, last_frame, last.wall);
    save();
}

// Whole seconds from the monotonic moment start to now, never negative.
static long long seconds_between(double start, instant now)
{
    return now.mono > start ? static_cast<long long>(now.mono - start) : 0;
}

// The seconds of the loss under way that fall in the counts' period.
static long long away_in_period(const notice_state &n, instant now)
{
    long long in_period = std::max<long long>(0, now.wall - n.on_disk.since);

    if (n.on_disk.lost_since == 0)
        return 0;
    return std::min(seconds_between(n.lost_at, now), in_period);
}

long note_camera_back(instant now)
{
    state &st = notices.on_disk;
    long long away = seconds_between(notices.lost_at, now);

    if (st.lost_since == 0)
        return 0;
    st.away = std::min(st.away + away_in_period(notices, now), SECONDS_MAX);
    if (st.lost_mailed != 0) {
        st.back_owed = 1;
        st.back_from = st.lost_since;
        st.back_after = std::min(away, SECONDS_MAX);
        notices.failed[NOTICE_BACK] = {};
    }
    st.lost_since = 0;
    st.lost_mailed = 0;
    notices.pictures[NOTICE_LOST].clear();
    save();
    return static_cast<long>(away);
}

void count_detection(bool saved)
{
    state &st = notices.on_disk;

    if (!notices.kept)
        return;
    st.detections = std::min(st.detections + 1, COUNT_MAX);
    st.unsaved = std::min(st.unsaved + !saved, COUNT_MAX);
    st.unmailed = std::min(st.unmailed + 1, COUNT_MAX);
    notices.counted = true;
}

void count_mail(mail_outcome outcome)
{
    state &st = notices.on_disk;

    if (!notices.kept)
        return;
    if (outcome != MAIL_FAILED && st.unmailed > 0) {
        st.unmailed--;
        if (outcome == MAIL_HELD)
            st.held = std::min(st.held + 1, COUNT_MAX);
    }
}

void count_broken_frame()
{
    state &st = notices.on_disk;

    if (!notices.kept)
        return;
    st.broken = std::min(st.broken + 1, COUNT_MAX);
    notices.counted = true;
}

bool counts_due(const notice_state &n, instant now)
{
    return n.counted && (!n.saved.done || now.mono - n.saved.at >= COUNTS_SAVE_GAP);
}

void save_counts_due(instant now)
{
    if (notices.kept && counts_due(notices, now))
        save();
}

// Whether a notice of that kind may be tried at now: none failed, or the
// last failure was NOTICE_RETRY seconds ago.
static bool may_try(const notice_state &n, notice_kind kind, instant now)
{
    return !n.failed[kind].done || now.mono - n.failed[kind].at >= NOTICE_RETRY;
}

bool lost_due(const notice_state &n, instant now)
{
    const state &st = n.on_disk;

    return st.lost_since != 0 && st.lost_mailed == 0 && now.mono - n.lost_at >= camera_grace &&
           may_try(n, NOTICE_LOST, now);
}

bool back_due(const notice_state &n, instant now)
{
    return n.on_disk.back_owed != 0 && n.watching && may_try(n, NOTICE_BACK, now);
}

// Whether local time t is on a day after today, or today at or past the
// minute report_at.
static bool at_or_past(time_t t, int report_at, long long today)
{
    struct tm local;

    localtime_r(&t, &local);
    return day_key(&local) > today ||
           (day_key(&local) == today && local.tm_hour * 60 + local.tm_min >= report_at);
}

time_t report_moment(time_t now, int report_at, long long *today)
{
    struct tm local, want, back;
    time_t best = -1, after, before;

    localtime_r(&now, &local);
    *today = day_key(&local);
    want = local;
    want.tm_hour = report_at / 60;
    want.tm_min = report_at % 60;
    want.tm_sec = 0;
    // The time as summer time and as standard time: the earlier of those
    // the day really has.
    for (int isdst = 0; isdst <= 1; isdst++) {
        struct tm t = want;
        t.tm_isdst = isdst;
        time_t moment = mktime(&t);
        if (moment == -1 || localtime_r(&moment, &back) == nullptr || day_key(&back) != *today ||
            back.tm_hour != want.tm_hour || back.tm_min != want.tm_min || back.tm_sec != 0)
            continue;
        if (best == -1 || moment < best)
            best = moment;
    }
    if (best != -1)
        return best;
    // A time the day skips: mktime puts it past the gap, which the first
    // moment at or past the time is found before, within two hours.
    want.tm_isdst = -1;
    after = mktime(&want);
    before = after - 2 * HOUR;
    while (after - before > 1) {
        time_t middle = before + (after - before) / 2;
        if (at_or_past(middle, report_at, *today))
            after = middle;
        else
            before = middle;
    }
    return after;
}

bool report_due(const notice_state &n, instant now)
{
    long long today;
    time_t moment;

    if (report_at < 0)
        return false;
    moment = report_moment(now.wall, report_at, &today);
    // Sent at its time by a run that was there, or at once by a run that
    // starts soon after; a day whose report no run sent gets none. A run
    // that the wall clock took back before the time was there.
    return n.on_disk.report_day != today && now.wall >= moment &&
           n.there_since < moment + REPORT_LATE && may_try(n, NOTICE_REPORT, now);
}

// Prints "year.month.day hour:minute:second" of a moment of the local
// clock into text.
static void print_moment(char *text, size_t size, time_t moment)
{
    struct tm local;
    char day[DAY_SIZE];

    localtime_r(&moment, &local);
    print_day(day, &local);
    snprintf(text, size, "%s %d:%02d:%02d", day, local.tm_hour, local.tm_min, local.tm_sec);
}

static bool write_lost(char *text, size_t size, const cv::Mat &, instant now)
{
    const state &st = notices.on_disk;
    bool attached = !notices.pictures[NOTICE_LOST].empty();
    char moment[64];

    print_moment(moment, sizeof moment, st.lost_since);
    snprintf(text, size,
             "The alarm has lost camera %s: no frame since %s, %lld s ago.\r\n"
             "Nothing is watched until it comes back; a mail will say when.\r\n%s",
             camera_source, moment, seconds_between(notices.lost_at, now),
             attached ? "Attached: the last frame it gave.\r\n"
                      : "No frame of it was seen by this run: there is none to attach.\r\n");
    return attached;
}

static bool write_back(char *text, size_t size, const cv::Mat &, instant)
{
    const state &st = notices.on_disk;
    bool attached = !notices.pictures[NOTICE_BACK].empty();
    char moment[64], from[96], taken[64], picture[128];

    // A moment the state file could not hold (one of a clock far ahead) is
    // not known: it is not printed.
    print_moment(moment, sizeof moment, st.back_from);
    if (st.back_from != 0)
        snprintf(from, sizeof from, "no frame from %s on", moment);
    else
        snprintf(from, sizeof from, "when its last frame came is not known");
    print_moment(taken, sizeof taken, notices.taken[NOTICE_BACK]);
    snprintf(picture, sizeof picture, "Attached: a picture taken at %s, once it had settled.\r\n",
             taken);
    snprintf(text, size,
             "Camera %s is back after %lld s away (%s).\r\n"
             "The alarm is watching again. %s",
             camera_source, st.back_after, from, attached ? picture : "\r\n");
    return attached;
}

static bool write_report(char *text, size_t size, const cv::Mat &frame, instant now)
{
    const state &st = notices.on_disk;
    char since[64], camera[128];
    disk_space disk;
    double free_mb = -1;
    bool attached = false;

    if (read_disk_space(base_dir, &disk))
        free_mb = static_cast<double>(disk.free_bytes) / (1024 * 1024);
    print_moment(since, sizeof since, st.since);
    if (st.lost_since != 0) {
        snprintf(camera, sizeof camera, "The camera is away now, since %lld s.\r\n",
                 seconds_between(notices.lost_at, now));
    } else {
        keep_picture(NOTICE_REPORT, frame, now.wall);
        attached = !notices.pictures[NOTICE_REPORT].empty();
        snprintf(camera, sizeof camera, "The camera is watched now.%s\r\n",
                 attached ? " Attached: a picture it took now." : "");
    }
    snprintf(text, size,
             "Daily report of the alarm on camera %s.\r\n"
             "Since %s: %lld detections, %lld of them not saved, %lld not mailed, "
             "%lld held back by the mail gap.\r\n"
             "The camera was away %lld s in that time, and gave %lld broken frames, "
             "skipped.\r\n"
             "Free on the disk of %s: %.1f MB.\r\n%s",
             camera_source, since, st.detections, st.unsaved, st.unmailed, st.held,
             std::min(st.away + away_in_period(notices, now), SECONDS_MAX), st.broken, base_dir,
             free_mb,
             camera);
    return attached;
}

static void lost_sent(instant)
{
    notices.on_disk.lost_mailed = 1;
}

static void back_sent(instant)
{
    notices.on_disk.back_owed = 0;
    notices.on_disk.back_from = notices.on_disk.back_after = 0;
    notices.pictures[NOTICE_BACK].clear();
}

static void report_sent(instant now)
{
    state &st = notices.on_disk;
    struct tm local;

    localtime_r(&now.wall, &local);
    st.report_day = day_key(&local);
    st.since = now.wall;
    st.detections = st.unsaved = st.unmailed = st.held = st.broken = 0;
    st.away = 0;
    // The loss under way counts in the next period from now on.
}

// The kinds: what the subject says after the stamp, when one is due, its
// text (into text of size chars, returning whether its picture goes with
// it), and what its mail changes once sent.
static const struct {
    const char *what;
    bool (*due)(const notice_state &n, instant now);
    bool (*write)(char *text, size_t size, const cv::Mat &frame, instant now);
    void (*sent)(instant now);
} KINDS[NOTICE_KINDS] = {
    {"camera lost", lost_due, write_lost, lost_sent},
    {"camera back", back_due, write_back, back_sent},
    {"daily report", report_due, write_report, report_sent},
};

// Mails a notice whose subject is a time stamp of now and what, and whose
// label, for the lines it prints, is what and that stamp.
static bool notify(const char *what, const char *text, const std::vector<unsigned char> *picture)
{
    char stamp[FILENAME_BUF_SIZE], subject[FILENAME_BUF_SIZE + 32], label[FILENAME_BUF_SIZE + 32];
    struct tm local;

    print_time_stamp(stamp, &local, read_clock(&local));
    snprintf(subject, sizeof subject, "%s %s", stamp, what);
    snprintf(label, sizeof label, "%s %s", what, stamp);
    return send_notice(subject, label, text, picture != nullptr ? stamp : nullptr,
                       picture != nullptr ? reinterpret_cast<const char *>(picture->data()) : nullptr,
                       picture != nullptr ? picture->size() : 0) == 0;
}

void send_notices_due(const cv::Mat &frame, instant now)
{
    char text[TEXT_SIZE];

    if (!notices.kept)
        return;
    notices.there_since = std::min(notices.there_since, now.wall);
    for (int kind = 0; kind < NOTICE_KINDS; kind++) {
        // A report shows what the camera sees: it waits for the first frame
        // of the run, unless the camera is away.
        if (!KINDS[kind].due(notices, now) ||
            (kind == NOTICE_REPORT && frame.empty() && notices.on_disk.lost_since == 0))
            continue;
        bool attached = KINDS[kind].write(text, sizeof text, frame, now);
        if (!notify(KINDS[kind].what, text, attached ? &notices.pictures[kind] : nullptr)) {
            notices.failed[kind] = {true, now.mono};
            continue;
        }
        notices.failed[kind] = {};
        KINDS[kind].sent(now);
        save();
    }
}
