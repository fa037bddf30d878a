"""Each setting that cannot work stops cmake's configuration with a message;
those that work configure."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1)
# Mask images that cannot be used, written here.
MASKS = tempfile.mkdtemp(prefix="cctv-masks.")
with open(os.path.join(MASKS, "black.pgm"), "wb") as f:
    f.write(b"P5 8 6 255\n" + bytes(48))
with open(os.path.join(MASKS, "cut.pgm"), "wb") as f:
    f.write(b"P5 8 6 255\n" + b"\xff" * 20)
with open(os.path.join(MASKS, "huge.pgm"), "wb") as f:
    f.write(b"P5 40000 40000 255\n" + bytes(48))
with open(os.path.join(MASKS, "notes.txt"), "w") as f:
    f.write("the left half\n")

CASES = [
    ("CCTV_BASE_DIR", "relative/dir/", "must be an absolute path"),
    ("CCTV_BASE_DIR", '/srv/"cam"/', "cannot be written in the service unit"),
    ("CCTV_BASE_DIR", "/srv/cam\\1/", "cannot be written in the service unit"),
    ("CCTV_MIN_FREE_MB", "-1", "whole number from 0"),
    ("CCTV_KEEP_DAYS", "7d", "whole number from 0"),
    ("CCTV_FRAME_WIDTH", "640", "go together"),
    ("CCTV_FRAME_HEIGHT", "480p", "whole number from 0 to 16384"),
    ("CCTV_THRESHOLD", "five", "must be a number"),
    ("CCTV_THRESHOLD", "5.0.1", "must be a number"),
    ("CCTV_SMTP_PORT", "0", "whole number from 1 to 65535"),
    ("CCTV_SMTP_PORT", "65536", "whole number from 1 to 65535"),
    ("CCTV_SMTP_PORT", "25x", "whole number from 1 to 65535"),
    ("CCTV_SMTP_TIMEOUT", "0", "whole number from 1"),
    ("CCTV_SENDER", "", "CCTV_SENDER is empty"),
    ("CCTV_RECIPIENT", "root@localhost\nRCPT To: <x@y>", "line break or other control character"),
    ("CCTV_HELO_DOMAIN", "local\thost", "line break or other control character"),
    ("CCTV_CAMERA_GRACE", "-1", "whole number from 0 to 86400"),
    ("CCTV_REPORT_AT", "9:00", "must be a local time HH:MM"),
    ("CCTV_REPORT_AT", "24:00", "must be a local time HH:MM"),
    ("CCTV_RECIPIENT", "a@x,b@y", "must be one plain address, local@domain"),
    ("CCTV_RECIPIENT", "Me <me@x>", "must be one plain address, local@domain"),
    ("CCTV_RECIPIENT", "nobody", "must be one plain address, local@domain"),
    ("CCTV_RECIPIENT", "a@b@c", "must be one plain address, local@domain"),
    ("CCTV_RECIPIENT", '"me"@example.org', "must be one plain address, local@domain"),
    ("CCTV_RECIPIENT", "me\\cam@example.org", "must be one plain address, local@domain"),
    ("CCTV_SENDER", "cctv", "must be one plain address, local@domain"),
    ("CCTV_SENDER", "cctv @localhost", "must be one plain address, local@domain"),
    ("CCTV_THRESHOLD", "0", "it must be above 0"),
    ("CCTV_THRESHOLD", "-1", "it must be above 0"),
    ("CCTV_THRESHOLD", "0.0", "it must be above 0"),
    ("CCTV_MOTION_SHARE", "-1", "must be a per cent from 0 (the mean test) to below 100"),
    ("CCTV_MOTION_SHARE", "100", "must be a per cent from 0 (the mean test) to below 100"),
    ("CCTV_MOTION_SHARE", "half", "must be a per cent from 0 (the mean test) to below 100"),
    ("CCTV_MASK", os.path.join(MASKS, "missing.png"), "it cannot be read: No such file or directory"),
    ("CCTV_MASK", os.path.join(MASKS, "notes.txt"), "it is neither a PNG nor a PGM image"),
    ("CCTV_MASK", os.path.join(MASKS, "cut.pgm"), "its PGM picture is cut short"),
    ("CCTV_MASK", os.path.join(MASKS, "black.pgm"), "it watches nothing"),
    ("CCTV_MASK", os.path.join(MASKS, "huge.pgm"), "it declares 40000x40000 pixels, more than "
     "the largest mask read"),
]

# Values that work, each configured alone.
GOOD = [
    ("CCTV_RECIPIENT", "me+cam@example.org"),
    ("CCTV_RECIPIENT", "root@localhost"),
    ("CCTV_SENDER", "cctv.alarm@shop.example.org"),
    ("CCTV_THRESHOLD", "0.5"),
    ("CCTV_THRESHOLD", "12"),
    ("CCTV_MOTION_SHARE", "0.5"),
]


def tearDownModule():
    shutil.rmtree(MASKS)


class BadSettings(unittest.TestCase):
    def test_configuration_fails_with_message(self):
        for name, value, message in CASES:
            with self.subTest(name=name, value=value), tempfile.TemporaryDirectory() as build:
                result = subprocess.run(
                    ["cmake", "-S", SOURCE, "-B", build, "-DCCTV_TESTS=OFF", "-D%s=%s" % (name, value)],
                    capture_output=True, text=True, timeout=120)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(message, " ".join(result.stderr.split()))

    def test_good_values_configure(self):
        for name, value in GOOD:
            with self.subTest(name=name, value=value), tempfile.TemporaryDirectory() as build:
                result = subprocess.run(
                    ["cmake", "-S", SOURCE, "-B", build, "-DCCTV_TESTS=OFF", "-D%s=%s" % (name, value)],
                    capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
