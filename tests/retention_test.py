"""Snapshots kept within bounds, and private: the real program with its base
directory on a small file system of the test's own (private mount
namespace, netns.sh), beside files that are not its own.

The retention test build keeps 1 MB free and 7 days of snapshots; the
plain test build keeps everything.
"""

import datetime
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import (BASE, BRIGHT, GREY, NO_FRAME, RUN_DIR, UNPRIVILEGED,  # noqa: E402
                    fill_base, fresh_run_dir, frame, mount_base, noise, unmount_base,
                    write_frames)
from smtp_script import SmtpScript, attachment, subject  # noqa: E402

CCTV = os.environ["CCTV_TEST_BUILD"]
CCTV_RETENTION = os.environ["CCTV_RETENTION_TEST_BUILD"]
CCTV_FLOOR = os.environ["CCTV_FLOOR_TEST_BUILD"]
MB = 1024 * 1024
REMOVED = re.compile(r"^removed (\d+) snapshots \((\d+\.\d) MB\) of ([\d.]+)( to [\d.]+)? "
                     r"to keep 1 MB free$", re.M)


def write(path, data=b"x" * 1000):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def day_name(day):
    return "%d.%d.%d" % (day.year, day.month, day.day)


def files_under(top):
    """Every file and link under top, with its bytes (a link: its target)."""
    found = {}
    for directory, dirs, names in os.walk(top):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(directory, d))]:
            path = os.path.join(directory, name)
            found[path] = os.readlink(path) if os.path.islink(path) else read(path)
    return found


def run(program, unprivileged=False, **kwargs):
    command = UNPRIVILEGED + [program] if unprivileged else [program]
    return subprocess.run(command, capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
                          **kwargs)


def days_ago(age):
    return day_name(datetime.date.today() - datetime.timedelta(days=age))


def write_snapshots(day, count, size=1000):
    """count snapshots of the given day, named as the program names them."""
    paths = []
    for i in range(count):
        path = os.path.join(BASE, day, "%s_%d:%d:%d.%d.jpg" % (day, i // 3600, i // 60 % 60,
                                                               i % 60, i))
        paths.append(path)
    os.makedirs(os.path.join(BASE, day), exist_ok=True)
    data = b"s" * size
    for path in paths:
        with open(path, "wb") as f:
            f.write(data)
    return paths


def printed_paths(out):
    """The snapshot paths printed, in order, each once."""
    return list(dict.fromkeys(line for line in out.decode().splitlines()
                              if line.endswith(".jpg")))


class Retention(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()

    def tearDown(self):
        unmount_base()

    def make_decoys(self):
        """Files that are not the program's own (some named like its own, a
        link to a day directory elsewhere), and yesterday's day directory
        that holds one of them; returns them, and yesterday's snapshots."""
        yesterday = day_name(datetime.date.today() - datetime.timedelta(days=1))
        outside = os.path.join(RUN_DIR, "outside")
        write(os.path.join(outside, "2019.1.1_0:0:0.0.jpg"))
        os.symlink(outside, os.path.join(BASE, "2019.1.1"))
        write(os.path.join(BASE, "notes.txt"))
        write(os.path.join(BASE, "photos", "2020.1.1_1:2:3.4.jpg"))
        write(os.path.join(BASE, "2018.1.1"))
        write(os.path.join(BASE, yesterday, "keep.txt"))
        decoys = files_under(BASE)
        decoys.update(files_under(outside))
        old = [os.path.join(BASE, yesterday, "%s_%d:0:0.0.jpg" % (yesterday, h)) for h in (9, 10)]
        for path in old:
            write(path, b"y" * 100000)
        return decoys, old

    def test_min_free_removes_the_oldest_snapshots(self):
        # 12 snapshots of some 320 KB on a 3 MB disk that keeps 1 MB free:
        # far more than it can hold. Each is saved and mailed; yesterday
        # goes first, then the oldest of today, and the newest stay.
        mount_base("3m")
        decoys, old = self.make_decoys()
        write_frames([noise(i) for i in range(24)])
        with SmtpScript() as server:
            result = run(CCTV_RETENTION)
            self.assertTrue(server.wait_sessions(12))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        fs = os.statvfs(BASE)
        self.assertGreaterEqual(fs.f_bavail * fs.f_frsize, 1 * MB)
        out = result.stdout.decode()
        rounds = REMOVED.findall(out)
        self.assertGreaterEqual(len(rounds), 2, out)
        self.assertEqual(rounds[0][2], os.path.basename(os.path.dirname(old[0])))
        printed = [line for line in out.splitlines() if line.endswith(".jpg")][::2]
        self.assertEqual(len(printed), 12)
        kept = sorted(os.path.join(self.day_dir, n) for n in os.listdir(self.day_dir))
        self.assertLess(len(kept), 12)
        # Names do not sort by time ("9:5:10" before "9:5:7"): compare as sets.
        self.assertEqual(set(kept), set(printed[len(printed) - len(kept):]),
                         "not the oldest removed")
        self.assertEqual(sum(int(r[0]) for r in rounds), len(old) + 12 - len(kept))
        for path in old:
            self.assertFalse(os.path.exists(path))
        for path, data in decoys.items():
            self.assertEqual(os.readlink(path) if os.path.islink(path) else read(path), data,
                             path)
        mailed = {subject(s): s
                  for s in server.sessions if s.accepted}
        self.assertEqual(len(mailed), 12)
        for path in kept:
            stamp = os.path.basename(path)[:-len(".jpg")].encode()
            self.assertEqual(attachment(mailed[stamp]), read(path))

    def test_free_space_never_under_the_floor(self):
        # 4 MB kept free on a disk of 8 MB, a detection at every pair,
        # snapshots of some 320 KB; sampled every 5 ms while the program
        # runs, the free space never falls under the floor. Each sequence
        # ends on a snapshot that has to wait for the room: it is saved
        # once the round has made it, after the last frame.
        for pairs in (14, 18, 22):
            with self.subTest(pairs=pairs):
                unmount_base()
                self.setUp()
                mount_base("8m")
                write_frames([noise(i) for i in range(2 * pairs)])
                least = [None]
                done = threading.Event()

                def sample():
                    while not done.is_set():
                        fs = os.statvfs(BASE)
                        free = fs.f_bavail * fs.f_frsize
                        least[0] = free if least[0] is None else min(least[0], free)
                        time.sleep(0.005)
                sampler = threading.Thread(target=sample)
                sampler.start()
                try:
                    with SmtpScript() as server:
                        result = run(CCTV_FLOOR)
                        server.wait_sessions(pairs)
                finally:
                    done.set()
                    sampler.join()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertGreaterEqual(least[0], 4 * MB,
                                        "%.2f MB free at the least" % (least[0] / MB))
                self.assertEqual(len(printed_paths(result.stdout)), pairs)
                self.assertRegex(result.stdout.decode(),
                                 r"%s(.*\n)*removed \d+ snapshots .* to keep 4 MB free\n"
                                 % NO_FRAME.decode())

    def test_disk_full_of_other_files(self):
        # Nothing of its own to remove: one line says so (not one per
        # snapshot), each snapshot says it was not saved, and each is mailed.
        filler = fill_base()
        size = os.path.getsize(filler)
        write_frames([frame(GREY), frame(BRIGHT)] * 2)
        with SmtpScript() as server:
            result = run(CCTV_RETENTION)
            self.assertTrue(server.wait_sessions(2))
        self.assertEqual(result.returncode, 0, result.stderr)
        errors = result.stderr.decode()
        self.assertRegex(errors, r"^cannot keep 1 MB free in %s/: other files fill the disk "
                         r"\(0\.\d MB available\)\n" % re.escape(BASE))
        self.assertEqual(errors.count("cannot keep"), 1)
        self.assertEqual(errors.count("not saved: No space left on device\n"), 2)
        self.assertEqual(sum(s.accepted for s in server.sessions), 2)
        self.assertEqual(os.path.getsize(filler), size)

    def test_keep_days_removes_old_days_at_start(self):
        today = datetime.date.today()
        days = {age: day_name(today - datetime.timedelta(days=age)) for age in (30, 8, 7, 1)}
        snaps = {age: [os.path.join(BASE, d, "%s_12:0:%d.0.jpg" % (d, i)) for i in range(2)]
                 for age, d in days.items()}
        for paths in snaps.values():
            for path in paths:
                write(path)
        notes = os.path.join(BASE, days[8], "notes.txt")
        write(notes)
        result = run(CCTV_RETENTION)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(),
                         "removed 2 snapshots (0.0 MB) of %s, older than 7 days\n"
                         "removed 2 snapshots (0.0 MB) of %s, older than 7 days\n"
                         % (days[30], days[8]) + NO_FRAME.decode())
        self.assertFalse(os.path.exists(os.path.join(BASE, days[30])))
        self.assertEqual(os.listdir(os.path.join(BASE, days[8])), ["notes.txt"])
        for age in (7, 1):
            for path in snaps[age]:
                self.assertTrue(os.path.exists(path), path)

    def test_nothing_removed_when_both_are_off(self):
        # The plain test build fills the disk and then reports each snapshot
        # it cannot save; nothing of its own or of others goes.
        mount_base("1m")
        decoys, old = self.make_decoys()
        write_frames([noise(i) for i in range(8)])
        with SmtpScript() as server:
            result = run(CCTV)
            self.assertTrue(server.wait_sessions(4))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"removed", result.stdout)
        self.assertIn(b"not saved: No space left on device", result.stderr)
        printed = [line for line in result.stdout.decode().splitlines()
                   if line.endswith(".jpg")][::2]
        unsaved = result.stderr.decode().count("not saved")
        self.assertEqual(len(os.listdir(self.day_dir)), len(printed) - unsaved)
        for path in old:
            self.assertTrue(os.path.exists(path))
        for path, data in decoys.items():
            self.assertEqual(os.readlink(path) if os.path.islink(path) else read(path), data)

    def test_inodes_count(self):
        # A disk with bytes to spare but only one inode left: the oldest
        # snapshots make room for the new ones, and every one is saved.
        mount_base("5m", "nr_inodes=50")
        old = write_snapshots(days_ago(1), 47)
        write_frames([frame(GREY), frame(BRIGHT)] * 4)
        with SmtpScript() as server:
            result = run(CCTV_RETENTION)
            self.assertTrue(server.wait_sessions(4))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(len(os.listdir(self.day_dir)), 4)
        self.assertRegex(result.stdout.decode(), r"\nremoved \d+ snapshots \(0\.0 MB\) of %s to "
                         r"keep 10 inodes free\n" % re.escape(days_ago(1)))
        self.assertTrue(os.path.exists(old[-1]), "more removed than needed")
        self.assertEqual(sum(s.accepted for s in server.sessions), 4)

    def test_keep_days_says_what_it_cannot_remove(self):
        # Run without privileges, the old days it may not empty stay, and
        # one line each says why.
        unreadable, unwritable = days_ago(30), days_ago(20)
        kept = write_snapshots(unreadable, 2) + write_snapshots(unwritable, 2)
        os.chmod(os.path.join(BASE, unreadable), 0o000)
        os.chmod(os.path.join(BASE, unwritable), 0o500)
        write_frames([frame(GREY)] * 2)
        try:
            result = run(CCTV_RETENTION, unprivileged=True)
        finally:
            os.chmod(os.path.join(BASE, unreadable), 0o755)
            os.chmod(os.path.join(BASE, unwritable), 0o755)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, NO_FRAME)
        # One line each, in no set order: a day's name does not sort as
        # its date does (2026.12.13 before 2026.12.3).
        lines = result.stderr.decode().splitlines()
        first = "cannot remove %s/%s: Permission denied" % (BASE, unreadable)
        self.assertIn(first, lines)
        self.assertEqual(len(lines), 2, lines)
        second = lines[1 - lines.index(first)]
        self.assertRegex(second, r"^cannot remove %s/%s_[\d:.]+\.jpg: Permission denied$"
                         % (re.escape(BASE), re.escape(unwritable + "/" + unwritable)))
        for path in kept:
            self.assertTrue(os.path.exists(path), path)

    def test_min_free_says_its_own_snapshots_cannot_go(self):
        # Its own snapshots hold the disk, in a day it may not empty: the
        # line names them, not other files; they stay, and each detection
        # is mailed.
        mount_base("2m")
        day = days_ago(1)
        kept = write_snapshots(day, 12, 100000)
        os.chmod(os.path.join(BASE, day), 0o500)
        write_frames([frame(GREY), frame(BRIGHT)] * 2)
        try:
            with SmtpScript() as server:
                result = run(CCTV_RETENTION, unprivileged=True)
                self.assertTrue(server.wait_sessions(2))
        finally:
            os.chmod(os.path.join(BASE, day), 0o755)
        self.assertEqual(result.returncode, 0, result.stderr)
        errors = result.stderr.decode().splitlines()
        self.assertIn("cannot remove %s/%s: Permission denied" % (BASE, day), errors)
        [line] = [e for e in errors if e.startswith("cannot keep")]
        self.assertRegex(line, r"^cannot keep 1 MB free in %s/: 12 of its own snapshots cannot be "
                         r"removed \(0\.\d MB and \d+ inodes available\)$" % re.escape(BASE))
        for path in kept:
            self.assertTrue(os.path.exists(path), path)
        self.assertEqual(sum(s.accepted for s in server.sessions), 2)

    def test_nothing_removed_that_cannot_help(self):
        # Other files hold the disk: even all its own snapshots could not
        # make 1 MB free, so none of them goes. The small new snapshots
        # still fit and are saved; each is mailed; one line says why.
        mount_base("3m")
        old = write_snapshots(days_ago(1), 2, 100000)
        with open(os.path.join(BASE, "filler"), "wb") as f:
            f.write(b"\0" * (2 * MB + 300 * 1024))
        write_frames([frame(GREY), frame(BRIGHT)] * 7)
        with SmtpScript() as server:
            result = run(CCTV_RETENTION)
            self.assertTrue(server.wait_sessions(7))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr.decode(), r"^cannot keep 1 MB free in %s/: other files fill "
                         r"the disk \(0\.\d MB available\)\n$" % re.escape(BASE))
        self.assertNotIn(b"removed", result.stdout)
        for path in old:
            self.assertTrue(os.path.exists(path), path)
        self.assertEqual(len(os.listdir(self.day_dir)), 7)
        self.assertEqual(sum(s.accepted for s in server.sessions), 7)

    def test_long_backlog_in_small_steps(self):
        # A day of 60,000 snapshots past the keeping time: the camera is
        # watched while they go, a few thousand at a time. A change seen
        # early is saved before the day is done; a SIGTERM ends the program
        # within a second; a day directory renamed meanwhile is left alone.
        day = days_ago(30)
        scene = [frame(GREY)] * 2 + [frame(GREY), frame(BRIGHT)] + [frame(GREY)] * 60
        for case in ("a change", "SIGTERM", "renamed"):
            with self.subTest(case):
                self.day_dir = fresh_run_dir()
                mount_base("256m")
                write_snapshots(day, 60000, 10)
                write_frames(scene)
                backlog = os.path.join(BASE, day)
                count = len(os.listdir(backlog))
                with SmtpScript():
                    process = subprocess.Popen([CCTV_RETENTION], stdin=subprocess.DEVNULL,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    if case == "a change":
                        out, err = process.communicate(timeout=120)
                    else:
                        # Once the removal has begun, however long the start took.
                        deadline = time.monotonic() + 60
                        while len(os.listdir(backlog)) == count and time.monotonic() < deadline:
                            time.sleep(0.05)
                        if case == "SIGTERM":
                            process.send_signal(signal.SIGTERM)
                            start = time.monotonic()
                            out, err = process.communicate(timeout=30)
                            self.assertLess(time.monotonic() - start, 1)
                        else:
                            os.rename(os.path.join(BASE, day), os.path.join(BASE, "renamed"))
                            out, err = process.communicate(timeout=120)
                self.assertEqual(process.returncode, 0, err)
                self.assertEqual(err, b"")
                lines = out.decode().splitlines()
                done = [i for i, line in enumerate(lines) if "older than 7 days" in line]
                if case == "a change":
                    [path] = printed_paths(out)
                    self.assertEqual(len(done), 1)
                    self.assertLess(lines.index(path), done[0], "the change waited for the day")
                    self.assertFalse(os.path.exists(os.path.join(BASE, day)))
                elif case == "SIGTERM":
                    self.assertEqual(done, [])
                    self.assertTrue(os.listdir(os.path.join(BASE, day)))
                else:
                    self.assertEqual(done, [])
                    self.assertGreater(len(os.listdir(os.path.join(BASE, "renamed"))), 30000)
                unmount_base()

    def test_snapshots_private_under_umask_0027(self):
        # As the service runs it: the snapshot 0640, its day directory 0750.
        write_frames([frame(GREY), frame(BRIGHT)])
        with SmtpScript() as server:
            result = run(CCTV, preexec_fn=lambda: os.umask(0o027))
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, 0, result.stderr)
        [name] = os.listdir(self.day_dir)
        self.assertEqual(stat.S_IMODE(os.stat(self.day_dir).st_mode), 0o750)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.day_dir, name)).st_mode), 0o640)


if __name__ == "__main__":
    unittest.main(verbosity=2)
