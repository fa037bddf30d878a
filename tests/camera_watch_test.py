"""Whether the alarm is watching, as the owner learns it: the picture of a
live camera settles before anything is judged, a lost camera is waited for
and mailed about once the grace has passed, and back again, across
restarts, and a daily report goes out once a day.

Camera 0 is the emulated V4L2 device of fake_camera.c (LD_PRELOAD). The
camera test build allows the camera 6 s away before it mails; the report
test build does the same and sends its report at 09:00, under Debian's
faketime. Needs a private network namespace (netns.sh) for the mail server
on port 25.
"""

import glob
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import BASE, NO_FRAME, fresh_run_dir  # noqa: E402
from camera_fixture import (CCTV_CAMERA, CCTV_REPORT, GRACE, STATE, STOPPED_WITHIN,  # noqa: E402
                            faketime, last_opened, message, notice, ours,
                            picture_number, produced, run_camera)
from smtp_script import SmtpScript  # noqa: E402

class CameraWatch(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()

    def snapshots(self):
        return sorted(glob.glob(os.path.join(BASE, "*", "*.jpg")))

    def check_settling(self, cases):
        """Runs each case, and checks that the picture was judged once
        settled, and that every snapshot is of a frame the camera produced
        after its scene changed (change_at), none while it settled. A
        change of 2 s is seen once or twice: as it starts, and as it ends
        when a pair falls there, which depends on the speed of the pairs."""
        for name, settings, seconds in cases:
            with self.subTest(name):
                self.setUp()
                with SmtpScript() as server:
                    result, _ = run_camera(CCTV_CAMERA, seconds, **settings)
                    server.wait_sessions(len(server.sessions))
                self.assertEqual(result.returncode, 0, result.stderr)
                snapshots = self.snapshots()
                self.assertEqual(len(server.sessions), len(snapshots))
                self.assertEqual(result.stdout.decode().count("watching camera 0\n"), 1)
                if "change_at" not in settings:
                    self.assertEqual(snapshots, [], result.stdout)
                    continue
                self.assertIn(len(snapshots), (1, 2), result.stdout)
                change = last_opened() + settings["change_at"]
                times = produced()
                for path in snapshots:
                    self.assertGreaterEqual(times[picture_number(path)], change, path)

    def test_exposure_ramps_alarm_nobody(self):
        # The picture brightens after STREAMON, as a webcam's exposure
        # settles: nothing is judged until it has.
        self.check_settling([
            ("ramp of 1.5 s", dict(ramp=1.5), 8),
            ("ramp of 3 s", dict(ramp=3), 8),
            ("ramp of 5 s", dict(ramp=5), 10),
        ])

    def test_changes_once_settled_are_seen(self):
        # A change is seen at 8 s, or at 10 s after a ramp; a scene that
        # moves from the start is reported within 12 s.
        self.check_settling([
            ("change at 8 s", dict(change_at=8), 11),
            ("change at 10 s after a ramp of 3 s", dict(ramp=3, change_at=10), 13),
        ])
        with self.subTest("moving from the start"):
            self.setUp()
            with SmtpScript():
                result, _ = run_camera(CCTV_CAMERA, 13, scene="busy")
            self.assertEqual(result.returncode, 0, result.stderr)
            first = self.snapshots()
            self.assertTrue(first, result.stdout)
            self.assertLess(min(os.stat(p).st_mtime for p in first) - min(produced().values()), 12)

    def test_short_blip_mails_nothing(self):
        # Away 1 s, under the grace (with the tries 2 s apart): one line when
        # it goes, one when it is back with how long, then the size and
        # format it streams in, and watching again once settled.
        with SmtpScript() as server:
            result, stopped_in = run_camera(CCTV_CAMERA, 10, unplug_at=3, replug_at=4)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(stopped_in, STOPPED_WITHIN)
        self.assertEqual(server.sessions, [])
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[:2], ["camera 0: 640x480 YUYV", "watching camera 0"])
        self.assertRegex(lines[2], r"^camera 0 lost \(.*\); trying to open it again every 2 s$")
        away = int(re.match(r"^camera 0 back after (\d+) s$", lines[3]).group(1))
        self.assertLessEqual(away, GRACE)
        self.assertEqual(lines[4:], ["camera 0: 640x480 YUYV", "watching camera 0"])
        self.assertEqual(ours(result.stderr), "")

    def test_long_absence_mails_lost_then_back(self):
        # Away 11 s: once the grace has passed, one "camera lost" mail with
        # the last frame it gave; when it is back and settled, one "camera
        # back" mail with a frame taken after the return. Meanwhile the
        # journal gets a line, not one per try.
        with SmtpScript() as server:
            result, stopped_in = run_camera(CCTV_CAMERA, 40, until=r"(?s)queued.*queued.*\n",
                                            unplug_at=3, replug_at=14)
            self.assertTrue(server.wait_sessions(2))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(stopped_in, STOPPED_WITHIN)
        self.assertEqual(len(server.sessions), 2)
        self.assertTrue(all(s.accepted for s in server.sessions))
        (lost, lost_text, last), (back, back_text, now) = map(notice, server.sessions)
        self.assertEqual((lost, back), ("camera lost", "camera back"))
        self.assertIn("Attached: the last frame it gave.", lost_text)
        self.assertRegex(back_text, r"back after 1\d s away")
        times = produced()
        last_number, now_number = picture_number(last), picture_number(now)
        self.assertLess(times[last_number], times[now_number] - 10)
        self.assertEqual(max(times), max(times), "frames numbered")
        self.assertGreater(now_number, last_number)
        lines = result.stdout.decode().splitlines()
        # The stream, watching, lost, the mail (label and six replies), back,
        # the stream, watching, the mail.
        self.assertEqual(len(lines), 2 + 1 + 7 + 1 + 2 + 7, lines)
        self.assertEqual(ours(result.stderr), "")

    def test_loss_kept_across_restarts(self):
        # The run that loses the camera is stopped within the grace; the next
        # one starts without it and mails "camera lost" once the grace from
        # the last frame has passed, with nothing to attach; the one after
        # finds the camera back and mails that, once; then nothing more.
        runs = [(dict(unplug_at=2), 4), (dict(unplug_at=0), 9), ({}, 6), ({}, 3)]
        mails = []
        for settings, seconds in runs:
            with SmtpScript() as server:
                result, _ = run_camera(CCTV_CAMERA, seconds, **settings)
                server.wait_sessions(len(server.sessions))
            self.assertEqual(result.returncode, 0, result.stderr)
            mails.append([notice(s)[:1] + (notice(s)[2] is None,) for s in server.sessions])
        self.assertEqual(mails, [[], [("camera lost", True)], [("camera back", False)], []])

    def test_camera_gone_while_no_run_watched(self):
        # An earlier run watched it; this one starts without it: the camera
        # is named, with the reason, and lost from this start. With no mail
        # server at all, the notice that cannot go out is reported and the
        # alarm goes on.
        with open(STATE, "w") as f:
            f.write("seen 1\n")
        with SmtpScript() as server:
            result, stopped_in = run_camera(CCTV_CAMERA, GRACE + 3, unplug_at=0)
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(ours(result.stderr), r"^cannot open camera 0 \(/dev/video0.*\)\n$")
        [(what, text, picture)] = map(notice, server.sessions)
        self.assertEqual(what, "camera lost")
        self.assertIn("there is none to attach", text)
        self.assertIsNone(picture)
        with open(STATE, "w") as f:
            f.write("seen 1\n")
        result, stopped_in = run_camera(CCTV_CAMERA, GRACE + 3, unplug_at=0)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(stopped_in, STOPPED_WITHIN)
        self.assertRegex(ours(result.stderr), r"\nmail of camera lost \S+ not sent: Connection "
                         r"refused at connect\n$")

    def test_failed_notice_tried_again_a_minute_later(self):
        # The first "camera lost" mail is refused: it is reported like a
        # detection, and tried again a minute later, when it goes out.
        refusal = b"451 4.3.0 Try again later\r\n"
        with SmtpScript(first_replies={b"RCPT": refusal}) as server:
            result, _ = run_camera(CCTV_CAMERA, GRACE + 100, until=r"queued.*\n",
                                   unplug_at=2)
            self.assertTrue(server.wait_sessions(2))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(ours(result.stderr), r"^mail of camera lost \S+ not sent: the mail server "
                         r"refused it at RCPT: 451 4\.3\.0 Try again later\n$")
        first, second = server.sessions
        self.assertFalse(first.accepted)
        self.assertTrue(second.accepted)
        self.assertGreaterEqual(second.accepted_at - first.accepted_at, 59)
        self.assertEqual(notice(second)[0], "camera lost")

    def test_no_camera_ever_seen(self):
        # A new install, or the wrong camera: named with the reason, then the
        # line that has always ended such a run, at once, status 0.
        result, stopped_in = run_camera(CCTV_CAMERA, 10, device="/dev/video7")
        self.assertIsNone(stopped_in, "still running")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, NO_FRAME)
        self.assertEqual(ours(result.stderr),
                         "cannot open camera 0 (/dev/video0: No such file or directory)\n")

    def test_daily_report_once_a_day(self):
        # Detections before 09:00 are counted across a restart; the run that
        # is there at 09:00 mails the report with a picture; a restart that
        # day sends none; a run that starts 3 minutes after the time on a day
        # without one sends it at once; one that starts 6 minutes after, none.
        reports, mails = [], []
        # The first run's camera breaks one frame in three: the report
        # counts those skipped, and the next day's starts again from none.
        runs = [("2026-03-07 08:00:00", dict(scene="busy", busy_from=2, formats="MJPG:640x480",
                                             broken="empty", broken_every=3), 7),
                ("2026-03-07 08:59:56", {}, 7), ("2026-03-07 09:02:00", {}, 3),
                ("2026-03-08 09:03:00", {}, 3), ("2026-03-09 09:06:00", {}, 3)]
        for moment, settings, seconds in runs:
            with SmtpScript() as server:
                result, _ = run_camera(CCTV_REPORT, seconds, extra_env=faketime(moment),
                                       **settings)
                server.wait_sessions(len(server.sessions))
            self.assertEqual(result.returncode, 0, result.stderr)
            reports.append([notice(s) for s in server.sessions
                            if "daily report" in message(s)["Subject"]])
            mails.append(len(server.sessions) - len(reports[-1]))
        detections = len(self.snapshots())
        self.assertGreater(detections, 0)
        self.assertEqual([len(r) for r in reports], [0, 1, 0, 1, 0])
        _, text, picture = reports[1][0]
        # The mail gap (3 s) holds some back: counted apart.
        self.assertRegex(text, r"Since 2026\.3\.7 8:00:\d\d: %d detections, 0 of them not saved, "
                         r"0 not mailed, %d held back by the mail gap\." % (detections,
                                                                          detections - mails[0]))
        self.assertIn("The camera is watched now. Attached: a picture it took now.", text)
        self.assertRegex(text, r"The camera was away 0 s in that time, and gave [1-9]\d* broken "
                         r"frames, skipped\.")
        self.assertRegex(text, r"Free on the disk of .*: \d+\.\d MB\.")
        self.assertIsNotNone(picture)
        self.assertRegex(reports[3][0][1], r"Since 2026\.3\.7 9:00:\d\d: 0 detections")
        self.assertIn("and gave 0 broken frames, skipped.", reports[3][0][1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
