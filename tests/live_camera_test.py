"""The real program on a live camera: camera 0 is the emulated V4L2 device
of fake_camera.c (LD_PRELOAD), which stamps each frame with its number and
logs when it produced it. Needs a private network namespace (netns.sh)
for the mail server on port 25. A lost camera no longer ends the program:
each run ends with a SIGTERM once the camera is gone.
"""

import datetime
import io
import os
import re
import subprocess
import sys
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import BASE, RUN_DIR, fresh_run_dir, mount_base  # noqa: E402
from camera_fixture import (CCTV_CAMERA, CCTV_CAMERA_SIZE, camera_env, frame_number,  # noqa: E402
                            ours, produced, run_camera)
from smtp_script import SmtpScript, attachment  # noqa: E402

MEASURE = os.environ["CCTV_CAMERA_TEST_MEASURE"]
TEST_MAIL = os.environ["CCTV_CAMERA_TEST_MAIL"]
UNPLUG_AT = 8.0
LOST = r"^camera 0 lost .*\n"


class LiveCamera(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()

    def snapshots(self):
        if not os.path.isdir(self.day_dir):
            return []
        return sorted(os.path.join(self.day_dir, n) for n in os.listdir(self.day_dir))

    def test_fresh_frames_whatever_the_driver_grants(self):
        # The scene is still for 2 s, so that the picture counts as settled
        # at once, then takes a new level every 20 frames (2/3 s): two frames
        # a pause apart always differ, two frames a few milliseconds apart
        # mostly do not. Every pair must alarm, with a frame taken after the
        # pause: fresh when saved. Then the camera is unplugged: the program
        # says so at once and waits for it.
        for buffers in (1, 2, 4):
            with self.subTest(buffers=buffers):
                self.setUp()
                with SmtpScript() as server:
                    result, _ = run_camera(CCTV_CAMERA, UNPLUG_AT + 10, until=LOST,
                                           min_buffers=buffers, scene="busy", busy_from=2,
                                           unplug_at=UNPLUG_AT)
                    server.wait_sessions(len(server.sessions))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(ours(result.stderr), "")
                self.assertRegex(result.stdout.decode().splitlines()[-1],
                                 r"^camera 0 lost \(.*\); trying to open it again every 2 s$")
                paths = self.snapshots()
                # Some 3 pairs in the 6 s after the first; all but the one
                # cut by the unplug alarm.
                self.assertGreaterEqual(len(paths), 2, result.stdout[-300:])
                self.assertEqual(len(server.sessions), len(paths))
                times = produced()
                for path in paths:
                    number = frame_number(path)
                    age = os.stat(path).st_mtime - times[number]
                    # One left in the driver's queue over the pause would be 1 s old.
                    self.assertLess(age, 0.5, "frame %d was %.3f s old when saved" % (number, age))

    def test_frames_that_stop_while_the_device_stays(self):
        # The quiet scene never alarms; after 2 s no frame comes. OpenCV's
        # wait for a frame (10 s) runs out, and the camera counts as lost.
        start = time.monotonic()
        result, _ = run_camera(CCTV_CAMERA, 2 + 20, until=LOST, stall_at=2)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[:2], ["camera 0: 640x480 YUYV", "watching camera 0"])
        self.assertEqual(lines[2], "camera 0 lost (its frames stopped); trying to open it again "
                                   "every 2 s")
        self.assertEqual(self.snapshots(), [])
        self.assertGreater(time.monotonic() - start, 2 + 9)

    def test_frames_all_broken_while_the_device_stays(self):
        # Every frame garbled from the start: after 10 s without a whole
        # one the camera counts as lost, and the line says why.
        result, _ = run_camera(CCTV_CAMERA, 30, until=LOST, formats="MJPG:640x480",
                               broken="garbage", broken_every=1)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], "camera 0: 640x480 MJPG")
        self.assertEqual(lines[-1], "camera 0 lost (its frames were all broken); trying to open "
                                    "it again every 2 s")
        self.assertEqual(self.snapshots(), [])

    def test_nothing_but_its_own_files_in_the_base_directory(self):
        # No camera, run as the service runs it, its home the base
        # directory: no backend but V4L2 is started, so none leaves a cache
        # there (GStreamer's registry was .cache/gstreamer-1.0/ in it).
        env = {k: v for k, v in camera_env(present=os.path.join(RUN_DIR, "absent")).items()
               if not k.startswith("XDG_")}
        env["HOME"] = BASE
        result = subprocess.run([CCTV_CAMERA], capture_output=True, timeout=60, env=env,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr.decode(), r"^cannot open camera 0 \(/dev/video0: ")
        self.assertEqual(sorted(os.listdir(BASE)), sorted([os.path.basename(self.day_dir),
                                                           "cctv.state"]))

    def test_a_camera_in_use_by_another_program(self):
        # The alarm watches camera 0 (a file of the run directory stands for
        # its device in every process): cctv-measure and cctv-test-mail
        # started beside it each say that it is in use by the alarm, named
        # with its pid; cctv-test-mail mails a picture drawn instead.
        shared = os.path.join(RUN_DIR, "video0")
        open(shared, "w").close()
        env = camera_env(shared=shared)
        beside = {}

        def run_beside(out, err, process):
            if b"watching camera 0\n" not in out:
                return False
            with open("/proc/%d/comm" % process.pid) as f:
                beside["busy"] = ("camera 0 is in use by another program: %s, pid %d"
                                  % (f.read().strip(), process.pid))
            for name, command in (("measure", [MEASURE, "2"]), ("mail", [TEST_MAIL])):
                beside[name] = subprocess.run(command, env=env, capture_output=True, timeout=60,
                                              stdin=subprocess.DEVNULL)
            return True
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, 60, until=run_beside, shared=shared)
            server.wait_sessions(1)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("busy", beside, result.stdout)
        measure, mail = beside["measure"], beside["mail"]
        self.assertEqual(measure.returncode, 1)
        self.assertEqual(measure.stderr.decode(),
                         "cctv-measure: cannot open camera 0 (%s)\n" % beside["busy"])
        self.assertEqual(mail.returncode, 0, mail.stderr)
        self.assertIn("picture: one drawn here, as camera 0 cannot be opened (%s)\n"
                      % beside["busy"], mail.stdout.decode())
        [session] = server.sessions
        self.assertEqual(Image.open(io.BytesIO(attachment(session))).size, (640, 480))

    def test_lost_and_back_costs_nothing(self):
        # Lost and back three times, 4 s each, under the grace: afterwards
        # the program has the threads and descriptors it had before the
        # first loss (the tries load no other backend of OpenCV), and
        # OpenCV's own messages stay off standard error.
        samples = []

        def target(link):
            try:
                return os.readlink(link)
            except FileNotFoundError:
                return "cctv.state (closed meanwhile)"

        def usage(out, _, process):
            # Sampled while watching, before the first loss and after the
            # third return.
            if out.count(b"watching camera 0\n") == 1 + 3 * len(samples):
                fds = "/proc/%d/fd" % process.pid
                # The state file is open only while it is being saved.
                samples.append((len(os.listdir("/proc/%d/task" % process.pid)),
                                len([fd for fd in os.listdir(fds)
                                     if "cctv.state" not in target(os.path.join(fds, fd))])))
            return len(samples) == 2
        result, _ = run_camera(CCTV_CAMERA, 40, until=usage, unplug_at="4,12,20",
                               replug_at="8,16,24")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(samples), 2, result.stdout)
        self.assertEqual(result.stdout.count(b"back after"), 3)
        before, after = samples
        self.assertEqual(after, before, "threads and descriptors before the first loss and "
                         "after the third return")
        self.assertEqual(result.stderr, b"")

    def test_frame_size_asked_for(self):
        # A webcam often gives its larger sizes only in Motion-JPEG. Without
        # a size the camera's default is kept, in the format OpenCV takes
        # (YUYV when there is one); with a size (1920x1080), the first
        # format that has it. Each run settles, sees the busy scene and
        # mails a snapshot of the size it says.
        yuyv_vga_mjpg_hd = "YUYV:640x480,MJPG:1920x1080"
        cases = (
            (CCTV_CAMERA, "YUYV:1920x1080", "640x480 YUYV"),
            (CCTV_CAMERA_SIZE, "YUYV:1920x1080", "1920x1080 YUYV"),
            (CCTV_CAMERA, "MJPG:1920x1080", "640x480 MJPG"),
            (CCTV_CAMERA_SIZE, "MJPG:1920x1080", "1920x1080 MJPG"),
            (CCTV_CAMERA, yuyv_vga_mjpg_hd, "640x480 YUYV"),
            (CCTV_CAMERA_SIZE, yuyv_vga_mjpg_hd, "1920x1080 MJPG"),
            (CCTV_CAMERA_SIZE, "YUYV:640x480", "640x480 YUYV, not the 1920x1080 asked for"),
        )
        for program, formats, got in cases:
            with self.subTest(program=os.path.basename(program), formats=formats):
                self.setUp()
                with SmtpScript() as server:
                    # Until the first snapshot is mailed, however long the
                    # pairs take.
                    result, _ = run_camera(program, 30, until=r"queued", scene="busy",
                                           busy_from=1.5, formats=formats)
                    server.wait_sessions(len(server.sessions))
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.decode().splitlines()
                self.assertEqual(lines[:2], ["camera 0: " + got, "watching camera 0"])
                size = tuple(int(n) for n in got.split()[0].split("x"))
                paths = self.snapshots()
                self.assertGreaterEqual(len(paths), 1, result.stdout)
                self.assertEqual(Image.open(paths[0]).size, size)
                self.assertGreaterEqual(len(server.sessions), 1)
                with open(paths[0], "rb") as f:
                    self.assertEqual(attachment(server.sessions[0]), f.read())


    def test_detections_seen_while_room_is_made(self):
        # A day of a snapshot a second fills all but some 3,600 of the
        # disk's 90,000 inodes, where keeping 1 MB of 2 MB free keeps half
        # of them: a round that removes some 43,600 of the day's snapshots,
        # in steps between the passes, however long it takes. The pairs are
        # judged meanwhile: a detection after the one that started it is
        # seen before the round ends; each waits for the room, then is
        # saved and mailed; those still waiting at the stop are saved. The
        # oldest of the day go, and only those.
        mount_base("2m", "nr_inodes=90000")
        yesterday = datetime.date.today() - datetime.timedelta(days=1)
        day = "%d.%d.%d" % (yesterday.year, yesterday.month, yesterday.day)
        os.makedirs(os.path.join(BASE, day))
        names = ["%s_%d:%d:%d.%d.jpg" % (day, i // 3600, i // 60 % 60, i % 60, i)
                 for i in range(86400)]
        for name in names:
            open(os.path.join(BASE, day, name), "wb").close()

        def done(out, _, __):
            return b"\nremoved " in out and out.count(b"queued") >= 3
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, 600, until=done, scene="busy", busy_from=2)
            server.wait_sessions(len(server.sessions))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        [removed] = [i for i, line in enumerate(lines) if line.startswith("removed ")]
        self.assertRegex(lines[removed], r"^removed \d+ snapshots \(0\.0 MB\) of %s to keep "
                         r"45000 inodes free$" % re.escape(day))
        paths = list(dict.fromkeys(line for line in lines if line.endswith(".jpg")))
        self.assertGreater(len(set(lines[:removed]) & set(paths)), 1, "none seen meanwhile")
        self.assertEqual(self.snapshots(), sorted(paths))
        # A mail begun after the stop ends at its connect, and says so.
        stopped = re.findall(r"^mail of (.*) not sent: the alarm was asked to stop at connect$",
                             result.stderr.decode(), re.M)
        self.assertEqual(len(stopped), len(result.stderr.decode().splitlines()), result.stderr)
        mailed = {re.search(rb"\nSubject: [^\r]*-([^-\r]*)\r\n", bytes(s.received)).group(1)
                  .decode(): attachment(s) for s in server.sessions if s.accepted}
        self.assertGreaterEqual(len(mailed), 3)
        self.assertEqual(sorted(stopped + [os.path.join(self.day_dir, stamp + ".jpg")
                                           for stamp in mailed]), sorted(paths))
        for stamp, picture in mailed.items():
            with open(os.path.join(self.day_dir, stamp + ".jpg"), "rb") as f:
                self.assertEqual(picture, f.read())
        kept = set(os.listdir(os.path.join(BASE, day)))
        self.assertGreater(len(names) - len(kept), 43000)
        self.assertEqual(kept, set(names[len(names) - len(kept):]))

if __name__ == "__main__":
    unittest.main(verbosity=2)
