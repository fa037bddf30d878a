"""The manual page and the README keep up with the build settings: every
CCTV_ setting that cmake/settings.cmake checks and writes stands in the
manual page and in the README's settings table, and man reads the page
without a warning, nor those of cctv-measure and cctv-test-mail.
Usage: docs_test.py SOURCE_DIR MANUAL_PAGE MEASURE_PAGE TEST_MAIL_PAGE"""

import os
import re
import subprocess
import sys
import unittest

ROOT, MANUAL, MEASURE_MANUAL, TEST_MAIL_MANUAL = (sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1),
                                                 sys.argv.pop(1))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def settings():
    return sorted(set(re.findall(r"\$\{(CCTV_[A-Z_]+)\}", read(os.path.join(ROOT, "cmake",
                                                                            "settings.cmake")))))


class Docs(unittest.TestCase):
    def test_every_setting_documented(self):
        # In the manual, the README's table, and the list that the manual's
        # values of the build and the settings file are made from.
        names = settings()
        self.assertIn("CCTV_REPORT_AT", names)
        listed = re.search(r"^set\(cctv_setting_names ([^)]*)\)", read(os.path.join(ROOT, "CMakeLists.txt")),
                           re.M).group(1).split()
        page = read(os.path.join(ROOT, "man", "cctv.8.in"))
        table = [line for line in read(os.path.join(ROOT, "README.md")).splitlines()
                 if line.startswith("| `CCTV_")]
        for name in names:
            with self.subTest(name):
                self.assertRegex(page, re.compile(r"^\.(B|BR) .*\b%s\b" % name, re.M),
                                 "not in the manual page")
                self.assertTrue(any("`%s`" % name in line for line in table),
                                "not in the README's settings table")
                self.assertIn(name, listed, "not in cctv_setting_names")

    def test_man_reads_the_pages_without_warnings(self):
        for page, named in ((MANUAL, "CCTV_SMTP_TIMEOUT"), (MEASURE_MANUAL, "CCTV_MOTION_SHARE"),
                            (TEST_MAIL_MANUAL, "test mail")):
            with self.subTest(page=os.path.basename(page)):
                result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                                        capture_output=True, text=True,
                                        env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertIn(named, result.stdout)

if __name__ == "__main__":
    unittest.main(verbosity=2)
