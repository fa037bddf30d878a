"""The mail-server guide, docs/mail-servers.md, shows each file of mail/
exactly as the delivery tests use it."""

import os
import sys
import unittest

ROOT = sys.argv.pop(1)


class ReadmeMailSettings(unittest.TestCase):
    def test_every_mail_file_stands_in_the_readme(self):
        with open(os.path.join(ROOT, "docs", "mail-servers.md")) as f:
            readme = f.read()
        names = sorted(os.listdir(os.path.join(ROOT, "mail")))
        self.assertTrue(names)
        for name in names:
            with self.subTest(name), open(os.path.join(ROOT, "mail", name)) as f:
                lines = f.read().rstrip("\n").split("\n")
                block = "\n".join("    " + line if line else "" for line in lines) + "\n"
                self.assertIn(block, readme)


if __name__ == "__main__":
    unittest.main(verbosity=2)
