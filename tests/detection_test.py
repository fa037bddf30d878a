"""What the alarm sees in a room: the share test quiet in noise, in a room
growing dark, unevenly lit or through a gain step, a small walker seen, a
light switched on still an alarm; the mask; and cctv-measure's figures and
picture. Camera 0 is the emulated V4L2 device of fake_camera.c
(LD_PRELOAD) showing a room at 640x480, in YUYV and in colour Motion-JPEG
at the qualities webcams use: texture with fine detail off the JPEG block
grid, the sensor's noise, the light and a walker; the mask builds read
image sequences. Needs a private network namespace (netns.sh) for the
mail server on port 25.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from PIL import Image, ImageStat  # noqa: E402

from frames import GREY, BRIGHT, RUN_DIR, fresh_run_dir, frame, snapshots, write_frames  # noqa: E402
from camera_fixture import CCTV_CAMERA, LOG, camera_env, no_mail_under_way, run_camera  # noqa: E402
from smtp_script import SmtpScript  # noqa: E402

CCTV_SHARE = os.environ["CCTV_SHARE_TEST_BUILD"]
MEASURE_MEAN = os.environ["CCTV_CAMERA_TEST_MEASURE"]
CCTV_TEST = os.environ["CCTV_TEST_BUILD"]
CCTV_MASK = os.environ["CCTV_MASK_TEST_BUILD"]
CCTV_MASK_SHARE = os.environ["CCTV_MASK_SHARE_TEST_BUILD"]
MEASURE_MASK_SHARE = os.environ["CCTV_MASK_SHARE_TEST_MEASURE"]
ROOM = "YUYV:640x480"
# The cameras a room is watched through: YUYV, and Motion-JPEG in colour,
# 4:2:2, at three qualities (the lower, the more its ringing at fine
# detail changes from frame to frame with the noise).
CAMERAS = [{"formats": ROOM}] + [{"formats": "MJPG:640x480", "quality": q} for q in (60, 80, 95)]
YUYV_AND_MJPG = [CAMERAS[0], CAMERAS[2]]
# The walker comes once the picture has settled; the run lasts long enough
# for ten pairs after it, however slow the machine.
WALKER_AT = 6
WALKER_RUN = 14


def stamp_time(path):
    """The moment a snapshot's name gives, in seconds since the epoch."""
    m = re.match(r"(\d+)\.(\d+)\.(\d+)_(\d+):(\d+):(\d+)\.(\d+)\.jpg$", os.path.basename(path))
    fields = [int(v) for v in m.groups()]
    return time.mktime(tuple(fields[:6]) + (0, 0, -1)) + fields[6] / 1e6


def walker_entered():
    """When the emulated camera drew the walker first, in seconds since the
    epoch."""
    with open(LOG) as f:
        text = f.read()
    frame_number = re.search(r"^walker-enters (\d+)$", text, re.M).group(1)
    return int(re.search(r"^frame %s (\d+)$" % frame_number, text, re.M).group(1)) / 1e9


def compared_frames():
    """When each frame that the program compared with the one before it
    was made, in seconds since the epoch, from the emulated camera's log:
    OpenCV's V4L2 backend drops the first frame of each stream, then each
    take drops the stale frame queued before it (one buffer) and keeps the
    next; of the frames kept, the first of each pair is the reference and
    the second is compared."""
    made, kept, stream = {}, [], []
    with open(LOG) as log:
        for line in log:
            words = line.split()
            if words[0] == "frame":
                made[int(words[1])] = int(words[2]) / 1e9
            elif words[0] == "streamon":
                stream = []
            elif words[0] == "dq":
                stream.append(int(words[1]))
                if len(stream) % 2 == 1 and len(stream) > 1:
                    kept.append(int(words[1]))
    return [made[n] for n in kept[1::2]]


class Detection(unittest.TestCase):
    def setUp(self):
        self.day_dir = fresh_run_dir()
        if os.path.exists(LOG):
            os.unlink(LOG)

    def watch_room(self, program, seconds, **room):
        """Runs the alarm on the room for some seconds (through the camera
        of formats and quality in room; YUYV without); returns its
        standard output and its snapshots."""
        self.setUp()
        room.setdefault("formats", ROOM)
        with SmtpScript() as server:
            result, _ = run_camera(program, seconds, idle=no_mail_under_way(server), **room)
            mailed = len(server.sessions)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The stop waits for the mails under way to end; one may still
        # begin between that and the signal, which the alarm rightly says:
        # that mail alone is not sent (the server may have seen its session
        # begin).
        err = result.stderr.decode()
        cut = re.findall(r"^mail of .* not sent: the alarm was asked to stop at \w+\n", err, re.M)
        self.assertEqual(err, "".join(cut))
        self.assertLessEqual(len(cut), 1)
        out = result.stdout.decode()
        self.assertIn("watching camera 0\n", out)
        shots = snapshots(self.day_dir)
        self.assertGreaterEqual(len(shots), mailed)
        self.assertLessEqual(len(shots), mailed + len(cut))
        return out, shots

    def still_room(self, seconds=30, **room):
        """No alarm of the share test on a still room, through each camera."""
        for camera in CAMERAS:
            with self.subTest(**camera):
                _, shots = self.watch_room(CCTV_SHARE, seconds, **room, **camera)
                self.assertEqual(shots, [])

    def test_still_room_without_noise(self):
        self.still_room(noise=0)

    def test_still_room_in_noise_2(self):
        self.still_room(noise=2)

    def test_still_room_in_noise_4(self):
        self.still_room(noise=4)

    def test_still_room_in_noise_6(self):
        self.still_room(noise=6)

    def test_still_room_in_noise_8(self):
        self.still_room(noise=8)

    def test_room_half_in_the_dark(self):
        # The right half at 2/7 of the light: its noise 7 beside the lit
        # half's 2.
        self.still_room(noise=2, dark=50)

    def test_room_with_a_dark_strip(self):
        self.still_room(noise=2, dark=4)

    def test_gain_step_at_dusk(self):
        # The camera's gain steps up at 14 s, once the picture has settled:
        # noise from 2 to 7 at the same brightness.
        self.still_room(seconds=30, noise=2, gain_at=14)

    def test_noise_alarms_the_mean_test(self):
        # Noise of 6 grey levels passes the mean test's 5.0 at every pair:
        # once the picture counts as settled, every pair is an alarm.
        _, shots = self.watch_room(CCTV_CAMERA, 20, noise=6)
        self.assertGreaterEqual(len(shots), 5)

    def walker_pairs(self, program, share, noise, **camera):
        """The snapshots of the first ten pairs compared after a walker of
        share per cent of the frame came in (the snapshot of a pair is
        stamped after its frame, well before the next pair's)."""
        _, shots = self.watch_room(program, WALKER_AT + WALKER_RUN, noise=noise,
                                   walker=share, walker_at=WALKER_AT, **camera)
        entered = walker_entered()
        before = [s for s in shots if stamp_time(s) < entered]
        self.assertEqual(before, [], "an alarm before the walker came")
        after = [t for t in compared_frames() if t >= entered]
        self.assertGreaterEqual(len(after), 10, "fewer than ten pairs after the walker came")
        return [s for s in shots if stamp_time(s) <= after[9] + 0.5]

    def walker_seen(self, share, noise, cameras=YUYV_AND_MJPG):
        for camera in cameras:
            with self.subTest(**camera):
                self.assertGreaterEqual(len(self.walker_pairs(CCTV_SHARE, share, noise, **camera)),
                                        8)

    def test_walker_of_2_per_cent_seen(self):
        self.walker_seen(2, 2)

    def test_walker_of_5_per_cent_seen(self):
        self.walker_seen(5, 2)

    def test_walker_of_10_per_cent_seen(self):
        self.walker_seen(10, 2)

    def test_walker_of_2_per_cent_seen_in_noise_6(self):
        self.walker_seen(2, 6, CAMERAS)

    def test_small_walker_unseen_by_the_mean_test(self):
        self.assertEqual(self.walker_pairs(CCTV_CAMERA, 2, 2), [])

    def test_room_growing_dark(self):
        # In a minute the light falls to a third and the noise grows from 2
        # to 6: the share test follows the noise.
        _, shots = self.watch_room(CCTV_SHARE, 65, noise=2, dusk=60)
        self.assertEqual(shots, [])

    def test_light_switched_on_alarms(self):
        # The whole room brighter for 2 s, from 12 s on: a light switched on.
        for camera in YUYV_AND_MJPG:
            with self.subTest(**camera):
                _, shots = self.watch_room(CCTV_SHARE, 18, noise=4, change_at=12, **camera)
                self.assertGreaterEqual(len(shots), 1)
                self.assertLessEqual(len(shots), 3)

    # The mask builds watch the left half of the frame.
    def shots_of(self, program, images):
        fresh_run_dir()
        write_frames(images)
        with SmtpScript():
            result = subprocess.run([program], capture_output=True, timeout=60,
                                    stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        return len(snapshots(self.day_dir))

    def test_a_change_in_the_unwatched_half_is_no_motion(self):
        left, right = frame(GREY), frame(GREY)
        left.paste(BRIGHT, (0, 0, 32, 48))
        right.paste(BRIGHT, (32, 0, 64, 48))
        # Without a mask the change on the right alarms.
        self.assertEqual(self.shots_of(CCTV_TEST, [frame(GREY), right]), 1)
        for program in (CCTV_MASK, CCTV_MASK_SHARE):
            with self.subTest(program=os.path.basename(program)):
                self.assertEqual(self.shots_of(program, [frame(GREY), right]), 0)
                self.assertEqual(self.shots_of(program, [frame(GREY), left]), 1)

    # cctv-measure of the mean test's build, on the room.
    def measure(self, seconds, **room):
        result = subprocess.run([MEASURE_MEAN, str(seconds), RUN_DIR], capture_output=True,
                                timeout=120,
                                stdin=subprocess.DEVNULL, env=camera_env(formats=ROOM, **room))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return result.stdout.decode()

    def measured(self, noise):
        """The noise measured within a fifth of the room's; the settings it
        suggests give no alarm on the same room again. The mean test
        alarms at every pair of noise 6 and more, and the picture counts as
        settled only after 10 s."""
        out = self.measure(14, noise=noise)
        median = float(re.search(r"^noise: median ([\d.]+),", out, re.M).group(1))
        self.assertLess(abs(median - noise), 0.2 * noise, out)
        threshold, share = re.search(r"-DCCTV_THRESHOLD=([\d.]+) .*"
                                     r"-DCCTV_MOTION_SHARE=([\d.]+) ", out).groups()
        self.assertRegex(out, r"\nthe package with one setting changed, in a checkout of the same "
                              r"version: scripts/package -C /\S+/settings.cmake -DNAME=VALUE\n")
        again = self.measure(14, noise=noise)
        pairs = re.findall(r"^pair \d+: mean ([\d.]+), changed ([\d.]+) %", again, re.M)
        self.assertGreaterEqual(len(pairs), 10)
        for mean, changed in pairs:
            self.assertLessEqual(float(mean), float(threshold), again)
            self.assertLessEqual(float(changed), float(share), again)

    def test_measure_in_noise_2(self):
        self.measured(2)

    def test_measure_in_noise_4(self):
        self.measured(4)

    def test_measure_in_noise_8(self):
        self.measured(8)

    def test_measure_usage(self):
        for arguments in ([], ["0"], ["ten"], ["5", RUN_DIR, "6"]):
            with self.subTest(arguments=arguments):
                result = subprocess.run([MEASURE_MEAN] + arguments, capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"usage: cctv-measure SECONDS", result.stderr)
        result = subprocess.run([MEASURE_MEAN, "5", os.path.join(RUN_DIR, "none")],
                                capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, b"^cctv-measure: cannot write into .*/none: "
                                        b"No such file or directory\n$")

    def test_measure_suggests_only_settings_that_watch(self):
        # A still pair, then one of more change than a setting of the test
        # could stay quiet for while still watching: a light in a dark room
        # (the share test's 100 %), then black to white (the mean test's
        # 255 as well). Each settings line suggests only what watches.
        black, white = Image.new("RGB", (64, 48), (0, 0, 0)), Image.new("RGB", (64, 48), (255,) * 3)
        cases = [
            ([frame(GREY), frame(GREY), frame(GREY), frame(BRIGHT)],
             r"^the settings that would have given no alarm in these \d+ s, with room to spare: "
             r"-DCCTV_THRESHOLD=[\d.]+ \(the mean test\), or no setting of the share test "
             r"\(a pair changed 100.00 %\)$"),
            ([black, black, black, white],
             r"^no setting of either test would have given no alarm in these \d+ s \(a pair's "
             r"mean 255.00, 100.00 % changed\): the whole scene changed"),
        ]
        for frames, line in cases:
            with self.subTest(line=line[:40]):
                fresh_run_dir()
                write_frames(frames)
                result = subprocess.run([MEASURE_MASK_SHARE, "10", RUN_DIR], capture_output=True,
                                        timeout=60, stdin=subprocess.DEVNULL)
                out = result.stdout.decode()
                self.assertRegex(out, re.compile(line, re.M))
                self.assertNotRegex(out, r"DCCTV_MOTION_SHARE=\d{3}|DCCTV_THRESHOLD=(2[5-9]\d|\d{4})")

    def test_measure_picture(self):
        # The mask build watches the left half. A still pair, then a bright
        # patch in each half: the picture of the second marks the patch on
        # the left in red, nothing on the right, and dims the right half.
        fresh_run_dir()
        scene = Image.effect_noise((64, 48), 30).convert("RGB")
        changed = scene.copy()
        changed.paste(BRIGHT, (8, 16, 24, 32))
        changed.paste(BRIGHT, (40, 16, 56, 32))
        write_frames([scene, scene, scene, changed])
        result = subprocess.run([MEASURE_MASK_SHARE, "10", RUN_DIR], capture_output=True,
                                timeout=60, stdin=subprocess.DEVNULL)
        out = result.stdout.decode()
        self.assertIn("the picture of the pair with the most change, pair 2: %s/cctv-measure.png\n"
                      % RUN_DIR, out)
        picture = Image.open(os.path.join(RUN_DIR, "cctv-measure.png")).convert("RGB")
        self.assertEqual(picture.size, (64, 48))

        def red(box):
            return sum(1 for p in picture.crop(box).getdata() if p == (255, 0, 0))
        self.assertEqual(red((8, 16, 24, 32)), 16 * 16)
        self.assertEqual(red((0, 0, 64, 48)), 16 * 16)
        # The right half at about a third of its brightness.
        right = ImageStat.Stat(picture.crop((32, 0, 64, 48)).convert("L")).mean[0]
        self.assertLess(right, 0.5 * ImageStat.Stat(changed.crop((32, 0, 64, 48)).convert("L")).mean[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
