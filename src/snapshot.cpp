#include "snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "config.h"
#include "names.h"
#include "notices.h"
#include "output.h"
#include "retention.h"
#include "sendmail.h"
#include "timing.h"

// A snapshot taken: its time stamp, the directory of its day, its name
// there and its path, made once when it is taken, and its JPEG.
struct snapshot {
    char stamp[FILENAME_BUF_SIZE];
    char day_dir[DIR_NAME_SIZE];
    char name[SNAPSHOT_NAME_SIZE];
    char path[FULL_FILENAME_SIZE];
    std::vector<uchar> jpeg;
};

// Snapshots that wait for room on the disk, oldest first; when this many
// wait, the oldest is saved without it.
static const size_t WAITING_MAX = 8;
static std::deque<snapshot> waiting;

// The last mail the server took.
static throttle last_mail;

int make_day_directory(const char *dir)
{
    return mkdir(dir, 0755) == 0 || errno == EEXIST ? 0 : errno;
}

// Whether a detection now is mailed: always when no gap is set, otherwise
// only when the server took no mail in the last mail_gap seconds.
static bool mail_due()
{
    return mail_gap == 0 || !last_mail.done || seconds_since(last_mail.at) >= mail_gap;
}

// Mails the snapshot, unless the gap holds it back; a mail that the server
// took starts the gap. Returns how it went.
static mail_outcome mail_snapshot(const snapshot &shot)
{
    if (!mail_due())
        return MAIL_HELD;
    if (sendmail(shot.stamp, shot.stamp, shot.path, reinterpret_cast<const char *>(shot.jpeg.data()),
                 shot.jpeg.size()) != 0)
        return MAIL_FAILED;
    last_mail = {true, monotonic_now()};
    return MAIL_SENT;
}

// Writes all of data to fd, continuing partial and interrupted writes.
static bool write_file(int fd, const std::vector<uchar> &data)
{
    size_t done = 0;

    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return false;
        done += n;
    }
    return true;
}

static void report_unsaved(const snapshot &shot, int error)
{
    complain("snapshot %s not saved: %s\n", shot.path, strerror(error));
}

// Saves the JPEG in the directory of its day, which is opened without
// following a link: a link or anything else in its place would take the
// snapshot where retention never looks. A file that cannot be written whole
// is removed, and the reason reported. Returns whether it was saved.
static bool save_snapshot(const snapshot &shot)
{
    int dir_fd = open(shot.day_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd, error;
    bool saved;
    struct stat st;

    if (dir_fd == -1) {
        error = errno;
        if (lstat(shot.day_dir, &st) == 0 && S_ISLNK(st.st_mode))
            complain("snapshot %s not saved: the day directory is a symbolic link\n", shot.path);
        else
            report_unsaved(shot, error);
        return false;
    }
    fd = openat(dir_fd, shot.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1) {
        report_unsaved(shot, errno);
        close(dir_fd);
        return false;
    }
    saved = write_file(fd, shot.jpeg);
    error = errno;
    if (close(fd) == -1 && saved) {
        saved = false;
        error = errno;
    }
    if (!saved) {
        unlinkat(dir_fd, shot.name, 0);
        report_unsaved(shot, error);
    }
    close(dir_fd);
    return saved;
}

// Saves the snapshot in the directory of its day, made when missing, and
// mails it: the same JPEG bytes, even when the disk did not take them.
static void save_and_mail(const snapshot &shot)
{
    int dir_error = make_day_directory(shot.day_dir);
    bool saved = false;

    if (dir_error != 0)
        report_unsaved(shot, dir_error);
    else
        saved = save_snapshot(shot);
    // Counted before the mail, which ends the run when no server is there.
    count_detection(saved);
    count_mail(mail_snapshot(shot));
}

static void save_oldest_waiting()
{
    save_and_mail(waiting.front());
    waiting.pop_front();
}

void save_waiting()
{
    while (!waiting.empty() && keep_free_space(waiting.front().jpeg.size()))
        save_oldest_waiting();
}

void save_all_waiting()
{
    while (!waiting.empty()) {
        finish_free_space();
        save_waiting();
    }
}

void take_snapshot(const cv::Mat &frame, const char *stamp, const struct tm *local)
{
    snapshot shot;

    snprintf(shot.stamp, sizeof shot.stamp, "%s", stamp);
    print_day_directory(shot.day_dir, local);
    print_snapshot_name(shot.name, stamp);
    print_snapshot_path(shot.path, shot.day_dir, stamp);
    say("%s\n", shot.path);
    if (!cv::imencode(SNAPSHOT_SUFFIX, frame, shot.jpeg)) {
        complain("snapshot %s not saved: the frame cannot be encoded as JPEG\n", shot.path);
        // Nor mailed: there is nothing to attach.
        count_detection(false);
        count_mail(MAIL_FAILED);
        return;
    }
    if (waiting.empty() && keep_free_space(shot.jpeg.size())) {
        save_and_mail(shot);
        return;
    }
    if (waiting.size() == WAITING_MAX)
        save_oldest_waiting();
    waiting.push_back(std::move(shot));
}
