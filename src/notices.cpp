#include "notices.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cctv.h"
#include "output.h"
#include "sendmail.h"

// A report is still sent by a run that starts this many seconds after its
// time, when that day's went out from no run.
static const long REPORT_LATE = 5 * 60;
static const long HOUR = 3600;
static const size_t TEXT_SIZE = 1024 + DIR_NAME_SIZE;
static const size_t STATE_PATH_SIZE = DIR_NAME_SIZE + sizeof STATE_NAME;

// What the state file keeps. Times are seconds since the epoch.
struct state {
    long long seen;         // 1 once a run has watched the camera
    long long lost_since;   // the last frame before a loss on record, or 0
    long long lost_mailed;  // 1 once that loss was mailed
    long long since;        // the start of the counts: the last report, or the first run
    long long detections, unsaved, unmailed;
    long long away;         // seconds the camera was away since then, losses closed
    long long report_day;   // year * 10000 + month * 100 + day of the last report
};

static struct {
    bool kept;              // whether this run keeps the state file
    state on_disk;
    time_t run_started;
    time_t lost_tried, back_tried, report_tried;
    bool back_owed;
    std::vector<unsigned char> back_picture;
} notices;

static const struct {
    const char *key;
    long long state::*field;
} FIELDS[] = {
    {"seen", &state::seen},
    {"lost_since", &state::lost_since},
    {"lost_mailed", &state::lost_mailed},
    {"since", &state::since},
    {"detections", &state::detections},
    {"unsaved", &state::unsaved},
    {"unmailed", &state::unmailed},
    {"away", &state::away},
    {"report_day", &state::report_day},
};

static void state_path(char *path, const char *suffix)
{
    snprintf(path, STATE_PATH_SIZE + 4, "%s%s%s", base_dir, STATE_NAME, suffix);
}

static void load_state()
{
    char path[STATE_PATH_SIZE + 4], key[32];
    long long value;
    FILE *file;

    state_path(path, "");
    file = fopen(path, "re");
    if (file == nullptr)
        return;
    while (fscanf(file, "%31s %lld", key, &value) == 2)
        for (const auto &f : FIELDS)
            if (strcmp(key, f.key) == 0)
                notices.on_disk.*f.field = value;
    fclose(file);
}

// Writes the state file anew (a new file renamed over the old one, so that
// a crash leaves one or the other whole); says why, at most once an hour,
// when it cannot.
static void save_state()
{
    static time_t complained = 0;
    char path[STATE_PATH_SIZE + 4], fresh[STATE_PATH_SIZE + 4], text[512];
    size_t len = 0;
    int fd;

    if (!notices.kept)
        return;
    for (const auto &f : FIELDS)
        len += snprintf(text + len, sizeof text - len, "%s %lld\n", f.key, notices.on_disk.*f.field);
    state_path(path, "");
    state_path(fresh, ".new");
    fd = open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool saved = fd != -1 && write(fd, text, len) == static_cast<ssize_t>(len);
    int error = errno;
    if (fd != -1 && close(fd) == -1 && saved) {
        saved = false;
        error = errno;
    }
    if (saved && rename(fresh, path) == 0)
        return;
    if (!saved)
        unlink(fresh);
    else
        error = errno;
    if (time(nullptr) - complained >= HOUR) {
        complained = time(nullptr);
        complain("cannot save the state of the alarm in %s: %s\n", path, strerror(error));
    }
}

void start_notices(bool live)
{
    notices.kept = live || report_at >= 0;
    notices.run_started = time(nullptr);
    if (!notices.kept)
        return;
    load_state();
    if (notices.on_disk.since == 0) {
        notices.on_disk.since = notices.run_started;
        save_state();
    }
}

bool camera_known()
{
    return notices.on_disk.seen != 0 || notices.on_disk.lost_since != 0;
}

bool loss_on_record()
{
    return notices.on_disk.lost_since != 0;
}

void note_watching()
{
    if (notices.on_disk.seen != 0)
        return;
    notices.on_disk.seen = 1;
    save_state();
}

void note_camera_lost(time_t last_frame)
{
    if (notices.on_disk.lost_since != 0)
        return;
    notices.on_disk.lost_since = last_frame;
    notices.on_disk.lost_mailed = 0;
    save_state();
}

// Prints "year.month.day hour:minute:second" of a moment of the local
// clock into text (at least DATE_MAX + 10 chars).
static void print_moment(char *text, size_t size, time_t moment)
{
    struct tm local;
    char day[DAY_SIZE];

    localtime_r(&moment, &local);
    print_day(day, &local);
    snprintf(text, size, "%s %d:%02d:%02d", day, local.tm_hour, local.tm_min, local.tm_sec);
}

// Mails a notice whose subject is a time stamp of now and what, and whose
// label, for the lines it prints, is what and that stamp.
static bool notify(const char *what, const char *text, const std::vector<unsigned char> *picture)
{
    char stamp[FILENAME_BUF_SIZE], subject[FILENAME_BUF_SIZE + 32], label[FILENAME_BUF_SIZE + 32];
    struct tm local;

    make_filename(stamp, &local);
    snprintf(subject, sizeof subject, "%s %s", stamp, what);
    snprintf(label, sizeof label, "%s %s", what, stamp);
    return send_notice(subject, label, text, picture != nullptr ? stamp : nullptr,
                       picture != nullptr ? reinterpret_cast<const char *>(picture->data()) : nullptr,
                       picture != nullptr ? picture->size() : 0) == 0;
}

// Whether a notice last tried at *tried may be tried now; notes the try.
static bool may_try(time_t *tried)
{
    time_t now = time(nullptr);

    if (*tried != 0 && now - *tried < NOTICE_RETRY)
        return false;
    *tried = now;
    return true;
}

void notify_lost_when_due(const std::vector<unsigned char> *last_frame)
{
    char text[TEXT_SIZE], moment[64];
    time_t now = time(nullptr);
    const state &st = notices.on_disk;

    if (st.lost_since == 0 || st.lost_mailed != 0 || now - st.lost_since < camera_grace ||
        !may_try(&notices.lost_tried))
        return;
    print_moment(moment, sizeof moment, st.lost_since);
    snprintf(text, sizeof text,
             "The alarm has lost camera %s: no frame since %s, %lld s ago.\r\n"
             "Nothing is watched until it comes back; a mail will say when.\r\n%s",
             camera_source, moment, static_cast<long long>(now - st.lost_since),
             last_frame != nullptr ? "Attached: the last frame it gave.\r\n"
                                   : "No frame of it was seen by this run: there is none to "
                                     "attach.\r\n");
    if (!notify("camera lost", text, last_frame))
        return;
    notices.on_disk.lost_mailed = 1;
    save_state();
}

// The seconds of the loss on record that fall in the counts' period, up to
// now.
static long long away_in_period(time_t now)
{
    const state &st = notices.on_disk;

    if (st.lost_since == 0)
        return 0;
    return now - (st.lost_since > st.since ? st.lost_since : st.since);
}

// Closes the loss on record: its time in the period joins the counts.
static void close_loss()
{
    notices.on_disk.away += away_in_period(time(nullptr));
    notices.on_disk.lost_since = 0;
    notices.on_disk.lost_mailed = 0;
    notices.back_owed = false;
    save_state();
}

long note_camera_back()
{
    long away = notices.on_disk.lost_since != 0 ? time(nullptr) - notices.on_disk.lost_since : 0;

    if (notices.on_disk.lost_since == 0)
        return 0;
    if (notices.on_disk.lost_mailed != 0)
        notices.back_owed = true;
    else
        close_loss();
    return away;
}

bool back_owed()
{
    return notices.back_owed;
}

void notify_back(const std::vector<unsigned char> &picture)
{
    char text[TEXT_SIZE], moment[64];
    time_t now = time(nullptr);

    notices.back_picture = picture;
    if (!may_try(&notices.back_tried))
        return;
    print_moment(moment, sizeof moment, notices.on_disk.lost_since);
    snprintf(text, sizeof text,
             "Camera %s is back after %lld s away (no frame from %s on).\r\n"
             "The alarm is watching again. Attached: a picture taken now.\r\n",
             camera_source, static_cast<long long>(now - notices.on_disk.lost_since), moment);
    if (notify("camera back", text, &notices.back_picture))
        close_loss();
}

void count_detection(bool saved, bool mailed)
{
    if (!notices.kept)
        return;
    notices.on_disk.detections++;
    notices.on_disk.unsaved += !saved;
    notices.on_disk.unmailed += !mailed;
    save_state();
}

// The moment of today's report, and today as year * 10000 + month * 100 +
// day.
static time_t report_moment(long long *today)
{
    time_t now = time(nullptr);
    struct tm local;

    localtime_r(&now, &local);
    *today = (local.tm_year + 1900) * 10000LL + (local.tm_mon + 1) * 100 + local.tm_mday;
    local.tm_hour = report_at / 60;
    local.tm_min = report_at % 60;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return mktime(&local);
}

bool report_due()
{
    long long today;
    time_t moment, now = time(nullptr);

    if (report_at < 0)
        return false;
    moment = report_moment(&today);
    // Sent at its time by a run that was there, or at once by a run that
    // starts soon after; a day whose report no run sent gets none.
    return notices.on_disk.report_day != today && now >= moment &&
           notices.run_started < moment + REPORT_LATE &&
           (notices.report_tried == 0 || now - notices.report_tried >= NOTICE_RETRY);
}

void send_report(const std::vector<unsigned char> *picture)
{
    char text[TEXT_SIZE], since[64], camera[128];
    struct statvfs fs;
    time_t now = time(nullptr);
    long long today;
    const state &st = notices.on_disk;
    double free_mb = -1;

    notices.report_tried = now;
    report_moment(&today);
    if (statvfs(base_dir, &fs) == 0)
        free_mb = static_cast<double>(fs.f_bavail) * fs.f_frsize / (1024 * 1024);
    print_moment(since, sizeof since, st.since);
    if (st.lost_since != 0)
        snprintf(camera, sizeof camera, "The camera is away now, since %lld s.\r\n",
                 static_cast<long long>(now - st.lost_since));
    else
        snprintf(camera, sizeof camera, "Attached: a picture the camera took now.\r\n");
    snprintf(text, sizeof text,
             "Daily report of the alarm on camera %s.\r\n"
             "Since %s: %lld detections, %lld of them not saved, %lld not mailed.\r\n"
             "The camera was away %lld s in that time.\r\n"
             "Free on the disk of %s: %.1f MB.\r\n%s",
             camera_source, since, st.detections, st.unsaved, st.unmailed,
             st.away + away_in_period(now), base_dir, free_mb, camera);
    if (!notify("daily report", text, st.lost_since == 0 ? picture : nullptr))
        return;
    notices.on_disk.report_day = today;
    notices.on_disk.since = now;
    notices.on_disk.detections = notices.on_disk.unsaved = notices.on_disk.unmailed = 0;
    notices.on_disk.away = 0;
    save_state();
}

void retry_notices()
{
    if (notices.back_owed && !notices.back_picture.empty())
        notify_back(notices.back_picture);
}
