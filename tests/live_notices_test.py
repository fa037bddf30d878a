"""The notices on the emulated camera, where they are easy to get wrong: a
wall clock that steps during a loss, losses one after another, the
figures of the daily report, and a state file that is not what it should
be. The camera test build mails a loss after 6 s; the report test build
does the same, holds mails back for 3 s after one (CCTV_MAIL_GAP) and
reports at 09:00, under Debian's faketime. Needs a private network
namespace (netns.sh) for the mail server on port 25.
"""

import glob
import os
import random
import re
import stat
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camera_fixture import (CCTV_CAMERA, CCTV_REPORT, FAKETIME_LIBRARY, GRACE, LOG,  # noqa: E402
                            STATE, STOPPED_WITHIN, faketime, message, notice, ours,
                            picture_number, produced, run_camera)
from frames import BASE, RUN_DIR, fresh_run_dir  # noqa: E402
from smtp_script import SmtpScript  # noqa: E402

HOUR = 3600
REFUSAL = b"451 4.3.0 Try again later\r\n"


def camera_log():
    """The emulated camera's log: the monotonic time of its first open, and
    each later open of the device as (monotonic time, whether it opened)."""
    opened, tries = None, []
    with open(LOG) as log:
        for line in log:
            words = line.split()
            if words[0] == "open":
                opened, tries = float(words[2]), []
            elif words[0] == "try":
                tries.append((float(words[1]), words[2] == "ok"))
    return opened, tries


def when_opened(then):
    """Runs then(monotonic time of the first open) in a thread, once the
    emulated camera has been opened."""
    def wait():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(LOG):
                opened, _ = camera_log()
                if opened is not None:
                    then(opened)
                    return
            time.sleep(0.05)
    thread = threading.Thread(target=wait, daemon=True)
    thread.start()
    return thread


def reports(sessions):
    """The reports the sessions carried whole: a stop may cut one short."""
    return [notice(s) for s in sessions
            if s.accepted and "daily report" in message(s)["Subject"]]


class LiveNotices(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()

    def check_clock_step(self, step):
        # Unplugged for 17 s; 2 s in, the wall clock steps by `step`. The
        # tries go on every 2 s, the camera is back within 3 s of the
        # replug, one "camera lost" mail goes out at the grace, and the
        # absence is told as it really was.
        unplug, replug = 3, 20
        clock = os.path.join(RUN_DIR, "faketime.rc")
        with open(clock, "w") as f:
            f.write("+0\n")

        def step_clock(opened):
            time.sleep(max(0, opened + unplug + 2 - time.monotonic()))
            with open(clock, "w") as f:
                f.write("%+d\n" % step)
        env = dict(LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME_TIMESTAMP_FILE=clock,
                   FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
        with SmtpScript() as server:
            stepper = when_opened(step_clock)
            result, _ = run_camera(CCTV_CAMERA, 45, extra_env=env,
                                   until=r"(?s)back after.*queued", unplug_at=unplug,
                                   replug_at=replug)
            self.assertTrue(server.wait_sessions(2))
            stepper.join()
        self.assertEqual(result.returncode, 0, result.stderr)
        opened, tries = camera_log()
        during = [t for t, ok in tries if t < opened + replug]
        self.assertGreater(len(during), 4, tries)
        gaps = [b - a for a, b in zip(during, during[1:])]
        self.assertLess(max(gaps), 3.5, "the tries stopped: %s" % during)
        back = min(t for t, ok in tries if ok)
        self.assertLess(back - (opened + replug), 3)
        self.assertEqual([notice(s)[0] for s in server.sessions], ["camera lost", "camera back"])
        # The grace counts from the last frame taken, up to a pair before.
        lost_at = server.sessions[0].accepted_at - opened - unplug
        self.assertGreaterEqual(lost_at, GRACE - 1.5)
        self.assertLess(lost_at, GRACE + 2.5)
        away = int(re.search(r"^camera 0 back after (\d+) s$", result.stdout.decode(),
                             re.M).group(1))
        self.assertLessEqual(abs(away - (replug - unplug)), 2)
        self.assertRegex(notice(server.sessions[1])[1], r"back after %d s away" % away)

    def test_clock_step_back_during_a_loss(self):
        self.check_clock_step(-HOUR)

    def test_clock_step_forward_during_a_loss(self):
        self.check_clock_step(HOUR)

    def test_every_loss_mailed_lost_and_back(self):
        # Eight losses of 9 s, one after another: each is mailed lost and
        # back, and each "camera back" mail goes out once the camera has
        # settled after that return, with a picture of that return.
        losses = 8
        unplugs = [3 + 13 * i for i in range(losses)]
        replugs = [u + 9 for u in unplugs]
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, replugs[-1] + 30,
                                   until=lambda out, _, __: out.count(b"\ncamera back ") == losses
                                   and out.endswith(b"queued as 1\r\n"),
                                   unplug_at=",".join(map(str, unplugs)),
                                   replug_at=",".join(map(str, replugs)))
            self.assertTrue(server.wait_sessions(2 * losses))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(ours(result.stderr), "")
        notices = [notice(s) for s in server.sessions]
        self.assertEqual([n[0] for n in notices], ["camera lost", "camera back"] * losses)
        self.assertTrue(all(s.accepted for s in server.sessions))
        lines = result.stdout.decode().splitlines()
        backs = [i for i, line in enumerate(lines) if line.startswith("camera back ")]
        returns = [i for i, line in enumerate(lines) if line.startswith("camera 0 back after")]
        self.assertEqual(len(backs), losses)
        for returned, mailed in zip(returns, backs):
            self.assertIn("watching camera 0", lines[returned:mailed], lines[returned:mailed + 1])
        opened, _ = camera_log()
        times = produced()
        numbers = [picture_number(picture) for _, _, picture in notices[1::2]]
        self.assertEqual(len(set(numbers)), losses, "the same picture twice: %s" % numbers)
        for number, replug in zip(numbers, replugs):
            # Frame times are on the real-time clock, the replugs counted
            # from the first open on the monotonic one.
            since_open = times[number] - min(times.values())
            self.assertGreater(since_open, replug - 0.5, "picture %d is not of its return" % number)

    def run_report(self, moment, seconds, until=r"(?s)daily report.*queued", server=None,
                   **settings):
        """A run of the report build at moment; returns its result and the
        reports it mailed."""
        with server or SmtpScript() as server:
            result, _ = run_camera(CCTV_REPORT, seconds, extra_env=faketime(moment),
                                   until=until, **settings)
            server.wait_sessions(len(server.sessions))
        return result, reports(server.sessions), server.sessions

    def test_report_whose_time_comes_again_after_a_step_back(self):
        # Started at 09:05:30, too late for the report of 09:00; 3 s after
        # the camera opens, the wall clock steps back to 08:59:50 (in
        # faketime's "@" form the time the run has had goes on from there):
        # 09:00 comes again, and the report goes out, once.
        clock = os.path.join(RUN_DIR, "faketime.rc")
        with open(clock, "w") as f:
            f.write("@2026-03-07 09:05:30\n")

        def step_back(opened):
            time.sleep(max(0, opened + 3 - time.monotonic()))
            with open(clock, "w") as f:
                f.write("@2026-03-07 08:59:50\n")
        env = dict(LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME_TIMESTAMP_FILE=clock,
                   FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1", TZ="UTC")
        with SmtpScript() as server:
            stepper = when_opened(step_back)
            result, _ = run_camera(CCTV_REPORT, 25, extra_env=env)
            server.wait_sessions(len(server.sessions))
            stepper.join()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(reports(server.sessions)), 1, result.stdout)

    def test_report_counts_what_went_wrong_and_nothing_else(self):
        # A detection whose mail ends the run (no mail server) counts as not
        # mailed in the next report; detections held back by the mail gap
        # are counted apart.
        with self.subTest("no mail server"):
            result, _ = run_camera(CCTV_REPORT, 20, extra_env=faketime("2026-03-07 08:00:00"),
                                   scene="busy", busy_from=2)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertEqual(ours(result.stderr), "connect() error!")
            result, [(_, text, _)], _ = self.run_report("2026-03-07 08:59:56", 30)
            self.assertIn(": 1 detections, 0 of them not saved, 1 not mailed, 0 held back by "
                          "the mail gap.", text)
        with self.subTest("mail gap"):
            self.setUp()
            result, _, sessions = self.run_report("2026-03-07 08:00:00", 9, until=None,
                                                  scene="busy", busy_from=2)
            # The stop that ends the run may cut a mail short: not mailed.
            mailed = sum(s.accepted for s in sessions)
            unsent = result.stderr.count(b" not sent: ")
            detections = len(glob.glob(os.path.join(BASE, "*", "*.jpg")))
            held = detections - mailed - unsent
            self.assertGreater(held, 0, result.stdout)
            _, [(_, text, _)], _ = self.run_report("2026-03-07 08:59:56", 30)
            self.assertIn(": %d detections, 0 of them not saved, %d not mailed, %d held back by "
                          "the mail gap." % (detections, unsent, held), text)

    def test_counts_saved_once_per_gap_and_at_the_stop(self):
        # A detection every pair: meanwhile the state file is saved (a new
        # file renamed over the old) at most once per 10 s besides the saves
        # of the start, and the stop saves every count.
        saves = []

        def note_save(out, err, process):
            try:
                st = os.stat(STATE)
            except FileNotFoundError:
                return False
            if not saves or saves[-1] != (st.st_ino, st.st_mtime_ns):
                saves.append((st.st_ino, st.st_mtime_ns))
            # Ten detections, however slow the machine.
            return out.count(b" queued as ") >= 10
        start = time.monotonic()
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, 120, until=note_save, scene="busy", busy_from=2)
            server.wait_sessions(len(server.sessions))
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stderr)
        detections = len(glob.glob(os.path.join(BASE, "*", "*.jpg")))
        self.assertGreaterEqual(detections, 10, result.stdout)
        # The start's (the counts begin) and the first watch's, then one per
        # 10 s at most.
        self.assertLessEqual(len(saves), 2 + elapsed / 10 + 1,
                             "%d saves for %d detections" % (len(saves), detections))
        with open(STATE) as f:
            saved = dict(line.split() for line in f)
        self.assertEqual(int(saved["detections"]), detections)
        self.assertEqual(int(saved["unmailed"]), result.stderr.count(b" not sent: "))

    def test_report_says_whether_the_camera_is_watched(self):
        # The camera back, watched, its "camera back" mail refused: the
        # report says that it is watched, with a picture. Away at the
        # report: it says so, without one.
        with self.subTest("back, its mail refused"):
            server = SmtpScript(refuse_first=(b" camera back", REFUSAL))
            result, [(_, text, picture)], _ = self.run_report(
                "2026-03-07 08:59:35", 45, server=server, unplug_at=2, replug_at=10)
            self.assertRegex(ours(result.stderr), r"^mail of camera back \S+ not sent: the mail "
                             r"server refused it at end of data")
            self.assertIn("The camera is watched now. Attached: a picture it took now.", text)
            self.assertIsNotNone(picture)
        with self.subTest("away"):
            self.setUp()
            result, [(_, text, picture)], _ = self.run_report("2026-03-07 08:59:50", 30,
                                                              unplug_at=2)
            away = int(re.search(r"The camera is away now, since (\d+) s\.", text).group(1))
            self.assertGreaterEqual(away, 6)
            self.assertLess(away, 12)
            self.assertIsNone(picture)

    def test_whatever_stands_at_the_new_state_file(self):
        # A FIFO, a link or a directory where the new state file is made:
        # the camera is watched all the same, a stop ends the run, the
        # link's target is untouched, and what cannot be replaced is named.
        fresh = STATE + ".new"
        target = os.path.join(RUN_DIR, "target")
        for case in ("fifo", "link", "directory"):
            with self.subTest(case):
                self.setUp()
                with open(target, "w") as f:
                    f.write("untouched\n")
                if case == "fifo":
                    os.mkfifo(fresh)
                elif case == "link":
                    os.symlink(target, fresh)
                else:
                    os.mkdir(fresh)
                result, stopped_in = run_camera(CCTV_CAMERA, 20, until=r"watching camera 0\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNotNone(stopped_in)
                self.assertLess(stopped_in, STOPPED_WITHIN)
                self.assertIn("watching camera 0\n", result.stdout.decode())
                with open(target) as f:
                    self.assertEqual(f.read(), "untouched\n")
                if case == "directory":
                    self.assertRegex(ours(result.stderr), r"^cannot save the state of the alarm in "
                                     r"%s: Is a directory\n$" % re.escape(fresh))
                else:
                    self.assertEqual(ours(result.stderr), "")
                    self.assertTrue(stat.S_ISREG(os.lstat(STATE).st_mode))
                    self.assertFalse(os.path.lexists(fresh))

    def test_a_moment_out_of_range_is_not_printed(self):
        # A "camera back" mail owed by a run whose clock was 10 years ahead:
        # its moment is out of range here, and the mail says it is not
        # known, never a moment from 1970.
        ahead = int(time.time()) + 10 * 366 * 24 * HOUR
        with open(STATE, "w") as f:
            f.write("seen 1\nback_owed 1\nback_from %d\nback_after 40\n" % ahead)
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, 30, until=lambda out, err, p: any(
                s.accepted for s in server.sessions))
            server.wait_sessions(len(server.sessions))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("state file %s: back_from %d is out of range, taken as absent\n"
                      % (STATE, ahead), ours(result.stderr))
        [(what, text, _)] = [notice(s) for s in server.sessions if s.accepted]
        self.assertEqual(what, "camera back")
        self.assertIn("back after 40 s away (when its last frame came is not known).", text)
        self.assertNotIn("1970", text)

    def test_a_state_file_not_its_own_is_named(self):
        # Random bytes, or the alarm's own file with a NUL byte after its
        # third line: named in one line, and what it held said to be
        # forgotten; the file is then written anew in its own form.
        own = b"seen 1\nlost_since 1772877000\nlost_mailed 1\n\0detections 5\nsince 1772870000\n"
        cases = {"random bytes": random.Random(4000).randbytes(4000), "a NUL byte": own}
        for name, data in cases.items():
            with self.subTest(name):
                self.setUp()
                with open(STATE, "wb") as f:
                    f.write(data)
                with SmtpScript():
                    result, _ = run_camera(CCTV_CAMERA, 5)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(ours(result.stderr).count("state file %s" % STATE), 1)
                self.assertIn("state file %s cannot be read as the alarm's own: what it held (a "
                              "loss on record, the counts since the last report) is forgotten\n"
                              % STATE, ours(result.stderr))
                with open(STATE) as f:
                    self.assertRegex(f.read(), r"\A([a-z_]+ \d+\n)+\Z")

    def test_state_values_out_of_range(self):
        # Negative counts, a loss in the future, values of 2^63 and beyond:
        # named, taken as absent (or, for a loss a little ahead, as a loss
        # from now), and no figure anywhere is negative.
        cases = [
            ("lost_since 1772877000\ndetections -7\naway 9223372036854775807\n"
             "unmailed 9223372036854775808\nseen 1\nsince 1772870000\n",
             ["detections -7", "away 9223372036854775807", "unmailed 9223372036854775808"]),
            ("lost_since -9223372036854775808\nheld -1\nreport_day 20261399\n"
             "since 4102444800\nlost_mailed 7\n",
             ["lost_since -9223372036854775808", "held -1", "report_day 20261399",
              "since 4102444800", "lost_mailed 7"]),
        ]
        for text, named in cases:
            with self.subTest(text.split("\n")[0]):
                self.setUp()
                with open(STATE, "w") as f:
                    f.write(text)
                result, found, sessions = self.run_report("2026-03-07 08:59:56", 30)
                self.assertEqual(result.returncode, 0, result.stderr)
                errors = ours(result.stderr)
                for value in named:
                    self.assertIn("state file %s: %s is out of range, taken as absent\n"
                                  % (STATE, value), errors)
                everything = result.stdout.decode() + "".join(n[1] for n in map(notice, sessions))
                self.assertNotRegex(everything, r"-\d")
                [(_, report, _)] = found
                self.assertRegex(report, r": \d+ detections, \d+ of them not saved, \d+ not mailed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
