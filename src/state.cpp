#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "names.h"
#include "output.h"
#include "timing.h"

static const long HOUR = 3600;
static const size_t STATE_PATH_SIZE = DIR_NAME_SIZE + sizeof STATE_NAME + sizeof ".new";
// A state file larger than this is no state file of the alarm's.
static const long STATE_FILE_MAX = 4096;
// Times in the state file lie after this moment (2000-01-01) and at most
// this far ahead of now; counts and seconds under these bounds.
static const long long ERA = 946684800;
static const long long AHEAD = 24 * HOUR;

// What a value of the state file may be.
enum value_kind { FLAG, MOMENT, COUNT, SECONDS, DAY };

static const struct {
    const char *key;
    long long state::*field;
    value_kind kind;
} FIELDS[] = {
    {"seen", &state::seen, FLAG},
    {"lost_since", &state::lost_since, MOMENT}, {"lost_mailed", &state::lost_mailed, FLAG},
    {"back_owed", &state::back_owed, FLAG}, {"back_from", &state::back_from, MOMENT},
    {"back_after", &state::back_after, SECONDS},
    {"since", &state::since, MOMENT}, {"detections", &state::detections, COUNT},
    {"unsaved", &state::unsaved, COUNT}, {"unmailed", &state::unmailed, COUNT},
    {"held", &state::held, COUNT}, {"broken", &state::broken, COUNT},
    {"away", &state::away, SECONDS},
    {"report_day", &state::report_day, DAY},
};

// Whether value is one a field of that kind can hold at now; 0 stands for
// none in every kind.
static bool sane(value_kind kind, long long value, time_t now)
{
    switch (kind) {
    case FLAG:
        return value == 0 || value == 1;
    case MOMENT:
        return value == 0 || (value >= ERA && value <= now + AHEAD);
    case COUNT:
        return value >= 0 && value <= COUNT_MAX;
    case SECONDS:
        return value >= 0 && value <= SECONDS_MAX;
    case DAY:
        return value == 0 || (value / 10000 >= 2000 && value / 10000 <= 9999 &&
                              value / 100 % 100 >= 1 && value / 100 % 100 <= 12 &&
                              value % 100 >= 1 && value % 100 <= 31);
    }
    return false;
}

static void state_path(char *path, const char *suffix)
{
    snprintf(path, STATE_PATH_SIZE, "%s%s%s", base_dir, STATE_NAME, suffix);
}

// Takes one "key value" line of the state file; a value that is no number,
// or none the key can hold, is named and taken as absent.
static void take_line(state *st, const char *path, char *line, time_t now)
{
    char *key = strtok(line, " \t"), *word = strtok(nullptr, " \t"), *end;

    if (key == nullptr || word == nullptr)
        return;
    for (const auto &f : FIELDS) {
        if (strcmp(key, f.key) != 0)
            continue;
        errno = 0;
        long long value = strtoll(word, &end, 10);
        if (*end != '\0')
            complain("state file %s: %s is not a number, taken as absent\n", path, f.key);
        else if (errno != 0 || !sane(f.kind, value, now))
            complain("state file %s: %s %s is out of range, taken as absent\n", path, f.key, word);
        else
            st->*f.field = value;
        return;
    }
}

// Whether text, len bytes, can be the state file's own: lines of words of
// printable ASCII (spaces and tabs between), each that has any beginning
// with a key of the file. Anything else is another file, or one broken.
static bool own_form(const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = text[i];
        if ((c < 32 && c != '\n' && c != '\t') || c >= 127)
            return false;
    }
    for (const char *line = text; line < text + len;) {
        const char *end = static_cast<const char *>(memchr(line, '\n', text + len - line));
        size_t key = strcspn(line, " \t\n");
        bool known = key == 0;
        for (const auto &f : FIELDS)
            known = known || (strlen(f.key) == key && strncmp(f.key, line, key) == 0);
        if (!known)
            return false;
        line = end != nullptr ? end + 1 : text + len;
    }
    return true;
}

void load_state(state *st, time_t now)
{
    char path[STATE_PATH_SIZE], text[STATE_FILE_MAX + 1];
    struct stat file;
    ssize_t len;
    int fd;

    state_path(path, "");
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        if (errno != ENOENT)
            complain("cannot read the state of the alarm in %s: %s\n", path, strerror(errno));
        return;
    }
    if (fstat(fd, &file) == -1 || !S_ISREG(file.st_mode) || file.st_size > STATE_FILE_MAX) {
        complain("cannot read the state of the alarm in %s: not a regular file of at most %ld "
                 "bytes\n", path, STATE_FILE_MAX);
        close(fd);
        return;
    }
    len = read(fd, text, STATE_FILE_MAX);
    close(fd);
    if (len <= 0)
        return;
    if (!own_form(text, len)) {
        complain("state file %s cannot be read as the alarm's own: what it held (a loss on "
                 "record, the counts since the last report) is forgotten\n", path);
        return;
    }
    text[len] = '\0';
    for (char *line = text, *next; line != nullptr; line = next) {
        next = strchr(line, '\n');
        if (next != nullptr)
            *next++ = '\0';
        take_line(st, path, line, now);
    }
}

bool save_state(const state *st)
{
    static throttle complained;
    char path[STATE_PATH_SIZE], fresh[STATE_PATH_SIZE], text[1024];
    const char *failed = fresh;
    size_t len = 0;
    int fd = -1, error = 0;
    bool saved = false;

    for (const auto &f : FIELDS)
        len += snprintf(text + len, sizeof text - len, "%s %lld\n", f.key, st->*f.field);
    state_path(path, "");
    state_path(fresh, ".new");
    if (unlink(fresh) == -1 && errno != ENOENT)
        error = errno;
    else if ((fd = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0666)) == -1)
        error = errno;
    else if (write(fd, text, len) != static_cast<ssize_t>(len))
        error = errno != 0 ? errno : ENOSPC;
    else
        saved = true;
    if (fd != -1 && close(fd) == -1 && saved) {
        saved = false;
        error = errno;
    }
    if (saved && rename(fresh, path) == 0)
        return true;
    if (saved) {
        error = errno;
        failed = path;
    }
    if (fd != -1)
        unlink(fresh);
    if (once_per(&complained, HOUR, monotonic_now()))
        complain("cannot save the state of the alarm in %s: %s\n", failed, strerror(error));
    return false;
}
