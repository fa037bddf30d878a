"""What a webcam really sends: Motion-JPEG frames that come empty, cut
short or with noise in their picture data, stray bytes before a marker, a
size other than the driver states, a format nobody reads, and a camera not
plugged in yet. Camera 0 is the emulated V4L2 device of fake_camera.c
(LD_PRELOAD), which breaks frames on request and logs each frame the
program takes from its queue. Needs a private network namespace
(netns.sh) for the mail server on port 25.

BROKEN_SECONDS (default: until the first "broken frames" line) and
BROKEN_EVERY (default 10) set the length and the rate of the runs of
broken frames; GARBLED_SECONDS (default 120) the length of the runs of a
room with frames garbled so that libjpeg does not warn; BROKEN_ABSENT
(default 300) the seconds the camera is away before it is plugged in.
"""

import fcntl
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time
import unittest

from PIL import Image, ImageStat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import BASE, NO_FRAME, RUN_DIR, fresh_run_dir, snapshots  # noqa: E402
from camera_fixture import (CCTV_CAMERA, CCTV_CAMERA_SIZE, LOG, camera_env, drain,  # noqa: E402
                              frame_number, run_camera)
from smtp_script import SmtpScript, attachment  # noqa: E402

UNIT = os.environ["CCTV_UNIT"]
STATE = os.path.join(BASE, "cctv.state")
SECONDS = float(os.environ.get("BROKEN_SECONDS", "0"))
EVERY = int(os.environ.get("BROKEN_EVERY", "10"))
ABSENT = float(os.environ.get("BROKEN_ABSENT", "300"))
GARBLED_SECONDS = float(os.environ.get("GARBLED_SECONDS", "120"))
CCTV_SHARE = os.environ["CCTV_SHARE_TEST_BUILD"]
CCTV_SHARE_SIZE = os.environ["CCTV_SHARE_SIZE_TEST_BUILD"]
# A room as a webcam sends it: fine detail, the sensor's noise, colour
# Motion-JPEG at quality 80.
ROOM = {"noise": 2, "quality": 80}
BROKEN_LINE = r"^camera 0: (\d+) broken frames skipped in the last minute$"
# A stop is seen between the short waits of the loop; the exit of a build
# with leak checking takes a few tenths of a second of its own.
STOPPED_WITHIN = 2.5


def taken_frames():
    """The frames the last run decoded, from the frames it took from the
    camera's queue: OpenCV's V4L2 backend drops the first frame of each
    stream; then each take drops the stale frame queued before it (the
    camera grants one buffer) and keeps the next. Returns how many it
    decoded, how many of them the camera broke, and how many whole ones
    OpenCV handed over cut by 3 bytes (see cut_by_opencv)."""
    kept = []
    with open(LOG) as log:
        for line in log:
            if line == "streamon\n":
                stream, width = [], None
            elif line.startswith("dq "):
                stream.append(line)
                if len(stream) % 2 == 1 and len(stream) > 1:
                    _, _, broken, size = line.split()
                    cut, width = cut_by_opencv(int(size), width)
                    kept.append((int(broken), cut))
    return len(kept), sum(b for b, _ in kept), sum(not b and c >= 3 for b, c in kept)


def cut_by_opencv(size, width):
    """OpenCV 4.6 hands a Motion-JPEG frame over in an image of the width
    of the frame before when the frame's size is that width rounded up to
    a multiple of 4: the frame comes up to 3 bytes short. Returns the bytes
    cut and the width from now on (None: none yet)."""
    if width is None or size != (width + 3) // 4 * 4:
        width = size
    return max(0, size - width), width


def state_value(key):
    with open(STATE) as f:
        return int(re.search(r"^%s (\d+)$" % key, f.read(), re.M).group(1))


class BrokenFrames(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()

    def snapshots(self):
        return snapshots(self.day_dir)

    def still_scene_breaking(self, broken, burst=1):
        """A still scene, Motion-JPEG at 640x480 and at 1920x1080, one
        frame in EVERY broken (or a burst of them): nothing alarms, nothing
        is lost, no library says a word, and the line that says how many
        were skipped counts what the camera broke among the frames taken."""
        cases = ((CCTV_CAMERA, "MJPG:640x480"), (CCTV_CAMERA_SIZE, "MJPG:1920x1080"))
        for program, formats in cases:
            with self.subTest(broken=broken, formats=formats):
                self.setUp()
                if os.path.exists(LOG):
                    os.unlink(LOG)
                with SmtpScript() as server:
                    result, _ = run_camera(program, SECONDS or 600,
                                           until=None if SECONDS else BROKEN_LINE,
                                           formats=formats, broken=broken,
                                           broken_every=EVERY * burst, broken_burst=burst)
                    sessions = len(server.sessions)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                out = result.stdout.decode()
                self.assertNotIn("camera 0 lost", out)
                self.assertEqual(self.snapshots(), [], out)
                self.assertEqual(sessions, 0)
                said = [int(n) for n in re.findall(BROKEN_LINE, out, re.M)]
                self.assertGreaterEqual(len(said), 1, out)
                taken, camera_broke, cut = taken_frames()
                self.assertGreater(taken, 20)
                # What the last minute has not said yet is in the state file,
                # saved at the stop: the broken frames the program decoded,
                # and those OpenCV cut by 3 bytes, which may have lost the
                # last byte of their picture data (1 or 2 take only the end
                # marker, and the picture is whole).
                counted = state_value("broken")
                self.assertGreaterEqual(counted, camera_broke, (counted, camera_broke, cut))
                self.assertLessEqual(counted, camera_broke + cut, (counted, camera_broke, cut))
                self.assertLessEqual(sum(said), counted)
                self.assertGreater(sum(said), 0)

    def test_empty_frames_skipped(self):
        self.still_scene_breaking("empty")

    def test_frames_cut_short_skipped(self):
        self.still_scene_breaking("short")

    def test_garbage_in_the_picture_data_skipped(self):
        self.still_scene_breaking("garbage")

    def test_a_burst_of_broken_frames_skipped(self):
        self.still_scene_breaking("garbage", burst=10)

    def test_huge_progressive_frames_skipped_in_little_memory(self):
        # One frame in 10 a progressive JPEG whose header declares
        # 20000x20000, then 65500x65500 (libjpeg would set aside 1.2 GB and
        # 12 GB for their coefficients): the alarm's memory at its highest
        # stays within 10 % of a run on whole frames alone, and each such
        # frame taken is a broken frame.
        def peak_memory(broken=None, **settings):
            peak = [0]

            def sample(out, err, process):
                try:
                    with open("/proc/%d/status" % process.pid) as status:
                        peak[0] = int(re.search(r"^VmHWM:\s+(\d+)", status.read(), re.M).group(1))
                except (OSError, AttributeError):
                    pass
                return False
            if os.path.exists(LOG):
                os.unlink(LOG)
            result, _ = run_camera(CCTV_CAMERA, 20, until=sample, formats="MJPG:640x480",
                                   broken=broken or "", broken_every=10 if broken else 0,
                                   **settings)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
            self.assertNotIn("camera 0 lost", result.stdout.decode())
            return peak[0]
        with SmtpScript():
            whole = peak_memory()
            for huge in ("20000x20000", "65500x65500"):
                with self.subTest(huge=huge):
                    self.setUp()
                    peak = peak_memory("huge", huge=huge)
                    self.assertGreater(whole, 0)
                    self.assertLessEqual(peak, whole * 1.1, (peak, whole))
                    taken, camera_broke, cut = taken_frames()
                    self.assertGreater(camera_broke, 0)
                    counted = state_value("broken")
                    self.assertGreaterEqual(counted, camera_broke, (counted, camera_broke, cut))
                    self.assertLessEqual(counted, camera_broke + cut, (counted, camera_broke, cut))
                    self.assertEqual(self.snapshots(), [])

    def garbled_room(self, cases):
        """A room, one frame in EVERY garbled so that libjpeg decodes it
        without a word into a picture whose lower part is another
        brightness or other blocks: in GARBLED_SECONDS (and on until the
        first line that says how many were skipped, on a slow machine)
        nothing alarms, nothing is lost, and each such frame taken is
        counted as a broken frame skipped."""
        def done(out, _, __):
            return (time.monotonic() - started >= GARBLED_SECONDS and
                    re.search(BROKEN_LINE, out.decode(), re.M) is not None)
        for program, formats in cases:
            with self.subTest(program=os.path.basename(program), formats=formats):
                self.setUp()
                if os.path.exists(LOG):
                    os.unlink(LOG)
                started = time.monotonic()
                with SmtpScript() as server:
                    result, _ = run_camera(program, 600, until=done, formats=formats,
                                           broken="silent", broken_every=EVERY, **ROOM)
                    sessions = len(server.sessions)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                out = result.stdout.decode()
                self.assertNotIn("camera 0 lost", out)
                self.assertEqual((self.snapshots(), sessions), ([], 0), out)
                taken, camera_broke, cut = taken_frames()
                self.assertGreater(camera_broke, 2)
                counted = state_value("broken")
                self.assertGreaterEqual(counted, camera_broke, (counted, camera_broke, cut))
                self.assertLessEqual(counted, camera_broke + cut, (counted, camera_broke, cut))
                said = [int(n) for n in re.findall(BROKEN_LINE, out, re.M)]
                self.assertGreater(sum(said), 0, out)

    def test_garbled_frames_libjpeg_takes_for_whole_the_mean_test(self):
        self.garbled_room(((CCTV_CAMERA, "MJPG:640x480"), (CCTV_CAMERA_SIZE, "MJPG:1920x1080")))

    def test_garbled_frames_libjpeg_takes_for_whole_the_share_test(self):
        self.garbled_room(((CCTV_SHARE, "MJPG:640x480"), (CCTV_SHARE_SIZE, "MJPG:1920x1080")))

    def assert_pictures_of_the_room(self, paths, server):
        """Each snapshot was mailed as saved, and is a picture of the room
        at one brightness from top to bottom: none is of a torn frame."""
        saved = []
        for path in paths:
            with open(path, "rb") as f:
                saved.append(f.read())
        for session in server.sessions:
            self.assertIn(attachment(session), saved)
        for path in paths:
            picture = Image.open(path).convert("L")
            width, height = picture.size
            bands = [ImageStat.Stat(picture.crop((0, y, width, y + height // 10))).mean[0]
                     for y in range(0, height - height // 10 + 1, height // 10)]
            self.assertLess(max(bands) - min(bands), 6, (path, bands))

    def test_changes_seen_through_garbled_frames(self):
        # The room brighter for 2 s at 20 s and at 40 s, through the same
        # breakage: both are mailed, with whole pictures. (A change of 1 s
        # falls between the two frames of a pair whenever the pair's second
        # frame comes more than 1 s after its first, as it does on a busy
        # machine.)
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, 55, formats="MJPG:640x480", broken="silent",
                                   broken_every=EVERY, change_at="20,40", change_for=2, **ROOM)
            server.wait_sessions(len(server.sessions))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        paths = self.snapshots()
        # Into each change and out of it: one or two pairs each.
        self.assertGreaterEqual(len(paths), 2, result.stdout)
        self.assertLessEqual(len(paths), 4, result.stdout)
        self.assertEqual(len(server.sessions), len(paths))
        times = sorted(os.path.getmtime(p) for p in paths)
        self.assertGreater(times[-1] - times[0], 15, "the two changes, 20 s apart")
        self.assert_pictures_of_the_room(paths, server)

    def test_frames_of_two_sizes_by_turns(self):
        # 640x480 and 320x240 by turns: the pairs are taken at one size,
        # the changes at 20 s and 40 s are mailed, and one line a minute
        # says so.
        line = (r"^camera 0: \d+ frames of (640x480|320x240) skipped in the last minute, "
                r"for pairs of frames of (640x480|320x240)$")
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, 90, until=line, formats="MJPG:640x480",
                                   alternate="320x240", change_at="20,40")
            server.wait_sessions(len(server.sessions))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        out = result.stdout.decode()
        self.assertEqual(len(re.findall(line, out, re.M)), 1, out)
        paths = self.snapshots()
        self.assertGreaterEqual(len(paths), 2, out)
        self.assertLessEqual(len(paths), 4, out)
        self.assertEqual(len(server.sessions), len(paths))

    def test_stray_bytes_before_a_marker_in_every_frame(self):
        # Some webcams put them in every frame: their pictures are whole,
        # watched as any other. The scene's level steps at 8 s for 2 s.
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, 20, formats="MJPG:640x480", broken="extraneous",
                                   broken_every=1, change_at=8)
            server.wait_sessions(len(server.sessions))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        out = result.stdout.decode()
        self.assertNotRegex(out, r"broken frames|lost")
        # None counted but those OpenCV cut by 3 bytes (see cut_by_opencv),
        # which the size of a frame with stray bytes can meet as well.
        _, camera_broke, cut = taken_frames()
        self.assertEqual(camera_broke, 0)
        self.assertLessEqual(state_value("broken"), cut)
        paths = self.snapshots()
        # Into the change and out of it: one or two pairs.
        self.assertIn(len(paths), (1, 2), out)
        self.assertEqual(len(server.sessions), len(paths))

    def test_a_change_seen_through_broken_frames(self):
        # Garbage in one frame in EVERY: the level of the scene steps at
        # 14 s for 2 s, once the picture has settled however slowly the
        # alarm started (10 s at most), and that is mailed, with a whole
        # picture of it.
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA, 24, formats="MJPG:640x480", broken="garbage",
                                   broken_every=EVERY, change_at=14)
            server.wait_sessions(len(server.sessions))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        paths = self.snapshots()
        self.assertIn(len(paths), (1, 2), result.stdout)
        self.assertEqual(len(server.sessions), len(paths))
        with open(paths[0], "rb") as f:
            self.assertEqual(attachment(server.sessions[0]), f.read())
        picture = Image.open(paths[0]).convert("L")
        self.assertEqual(picture.size, (640, 480))
        self.assertGreater(frame_number(paths[0]), 0)
        # The changed level (200) all over, below the frame number's rows.
        low, high = ImageStat.Stat(picture.crop((0, 16, 640, 480))).extrema[0]
        self.assertGreaterEqual(low, 190)
        self.assertLessEqual(high, 210)

    def test_unplugged_while_breaking_is_lost_and_back(self):
        # Away 2 s; on a busy machine the tries may take it past the grace,
        # and a "camera lost" notice (not sent: no server here) comes
        # before the camera is back.
        result, _ = run_camera(CCTV_CAMERA, 30, until=r"^camera 0 back after", formats="MJPG:640x480",
                               broken="garbage", broken_every=EVERY, unplug_at=8, replug_at=10)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertRegex(lines[2], r"^camera 0 lost \(/dev/video0: No such file or directory\); ")
        self.assertTrue(any(re.match(r"^camera 0 back after \d+ s$", line) for line in lines[3:]),
                        lines)

    def test_a_stuck_reader_of_standard_error_holds_nothing(self):
        # Every frame garbled, standard error a pipe of 4 KB that nobody
        # reads: after a minute frames are still taken, and a stop ends
        # the run at once.
        if os.path.exists(LOG):
            os.unlink(LOG)
        with SmtpScript():
            process, out, stopped_in, taken = self.run_with_stuck_stderr(65)
        self.assertGreater(taken[1], taken[0], out.decode())
        self.assertEqual(process.returncode, 0, out.decode())
        self.assertLess(stopped_in, STOPPED_WITHIN)

    def run_with_stuck_stderr(self, seconds):
        """Runs the camera build with every frame garbled and standard
        error a pipe of 4 KB that nobody reads, for some seconds; returns
        the process, its output, the seconds a SIGTERM took to end it, and
        the frames taken 5 s before the end and at the end."""
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
        env = camera_env(formats="MJPG:640x480", broken="garbage", broken_every=1)
        process = subprocess.Popen([CCTV_CAMERA], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=writer, env=env)
        os.close(writer)
        out = bytearray()
        drainer = threading.Thread(target=drain, args=(process.stdout, out))
        drainer.start()
        try:
            time.sleep(seconds - 5)
            before = taken_frames()[0]
            time.sleep(5)
            after = taken_frames()[0]
            self.assertIsNone(process.poll(), out.decode())
            process.send_signal(signal.SIGTERM)
            signalled = time.monotonic()
            process.wait(timeout=30)
            stopped_in = time.monotonic() - signalled
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            drainer.join()
            process.stdout.close()
            os.close(reader)
        return process, out, stopped_in, (before, after)

    def test_a_camera_that_lies_about_its_size(self):
        # The driver says 1920x1080; the JPEGs are 1280x720. They are
        # watched at their own size, and one line says so.
        with SmtpScript() as server:
            result, _ = run_camera(CCTV_CAMERA_SIZE, 20, formats="MJPG:1920x1080",
                                   jpeg_size="1280x720", change_at=8)
            server.wait_sessions(len(server.sessions))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[:2], ["camera 0: 1920x1080 MJPG",
                                     "camera 0: frames are 1280x720, the driver says 1920x1080"])
        self.assertEqual(lines.count("camera 0: frames are 1280x720, the driver says 1920x1080"), 1)
        paths = self.snapshots()
        self.assertIn(len(paths), (1, 2), lines)
        self.assertEqual(Image.open(paths[0]).size, (1280, 720))
        self.assertEqual(len(server.sessions), len(paths))

    def test_a_camera_of_a_format_nobody_reads(self):
        # H264 only: one line on standard error names it, and the run
        # ends as with no camera.
        result, _ = run_camera(CCTV_CAMERA, 20, formats="H264:1920x1080")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr.decode(), "cannot open camera 0 (/dev/video0 offers no "
                         "format the alarm can read: H264)\n")
        self.assertEqual(result.stdout, NO_FRAME)

    def test_a_camera_plugged_in_later_under_the_unit(self):
        # As the unit runs the alarm: its ExecStartPre, then its ExecStart,
        # again RestartSec after each end. The camera is away ABSENT
        # seconds (its device path here is a file of the run directory,
        # which the emulated camera takes as the device being there); then
        # it is plugged in. At most 6 lines in all, and watching within
        # 10 s of its arrival.
        with open(UNIT) as f:
            unit = f.read()
        pre = shlex.split(re.search(r"^ExecStartPre=(.*)$", unit, re.M).group(1)
                          .replace("$$", "$"))
        restart = float(re.search(r"^RestartSec=(\d+)$", unit, re.M).group(1))
        self.assertEqual(pre[-1], "/dev/video0")
        device = os.path.join(RUN_DIR, "video0")
        pre[-1] = device
        env = camera_env(present=device)
        output = bytearray()
        start = time.monotonic()
        plugged = watching = None
        # The run that starts once the camera is there is stopped once it
        # watches, or 30 s after its arrival.
        while watching is None and time.monotonic() - start < ABSENT + 30:
            waiter = subprocess.Popen(pre, env=env)
            while waiter.poll() is None:
                if plugged is None and time.monotonic() - start >= ABSENT:
                    open(device, "w").close()
                    plugged = time.monotonic()
                time.sleep(0.1)
            process = subprocess.Popen([CCTV_CAMERA], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
            out = bytearray()
            drainer = threading.Thread(target=drain, args=(process.stdout, out))
            drainer.start()
            while process.poll() is None and time.monotonic() - (plugged or start) < 30:
                if b"watching camera 0\n" in out:
                    watching = time.monotonic()
                    break
                time.sleep(0.05)
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=30)
            drainer.join()
            process.stdout.close()
            output += out
            if watching is None:
                time.sleep(restart)
        self.assertIsNotNone(plugged)
        self.assertIsNotNone(watching, output.decode())
        self.assertLess(watching - plugged, 10)
        self.assertLessEqual(len(output.decode().splitlines()), 6, output.decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
