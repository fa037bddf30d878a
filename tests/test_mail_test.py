"""cctv-test-mail of the plain test build (a 2 s mail deadline, the camera
an image sequence): one mail as the alarm sends it, taken whole by the
project's mail sink, or a closing line for each way it fails. Needs a
private network namespace (netns.sh) for the servers on port 25.
"""

import email
import email.policy
import glob
import io
import os
import re
import subprocess
import sys
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from frames import BRIGHT, RUN_DIR, fresh_run_dir, frame, write_frames  # noqa: E402
from mail_sink import MailSink  # noqa: E402
from smtp_script import SmtpScript  # noqa: E402

TEST_MAIL = os.environ["CCTV_TEST_MAIL"]
DEADLINE = 2
SENT = re.compile(r"^cctv-test-mail: SENT: the mail server took the test mail for root@localhost: "
                  r'look for "ORLU_VESK-\S+ test mail" in that mailbox', re.M)


class TestMail(unittest.TestCase):
    def setUp(self):
        fresh_run_dir()

    def run_test_mail(self):
        start = time.monotonic()
        result = subprocess.run([TEST_MAIL], capture_output=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        return result, time.monotonic() - start

    def received(self, sink_dir):
        [path] = glob.glob(os.path.join(sink_dir, "*.eml"))
        with open(path, "rb") as f:
            return email.message_from_bytes(f.read(), policy=email.policy.default)

    def test_the_sink_takes_it_whole(self):
        # With a frame of the camera attached, and with none to be had (the
        # sequence is empty): a picture drawn instead.
        for name, images in (("the camera's frame", [frame(BRIGHT, (64, 48))]),
                             ("a picture drawn", [])):
            with self.subTest(name):
                self.setUp()
                write_frames(images)
                sink_dir = os.path.join(RUN_DIR, "sink")
                sink = MailSink(sink_dir)
                try:
                    result, _ = self.run_test_mail()
                finally:
                    sink.close()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                out = result.stdout.decode()
                self.assertRegex(out, SENT)
                self.assertIn("250 2.0.0 Ok", out)
                m = self.received(sink_dir)
                self.assertRegex(m["Subject"], r"^ORLU_VESK-\S+ test mail$")
                self.assertEqual(m["To"], "root@localhost")
                [picture] = [p.get_content() for p in m.iter_attachments()]
                image = Image.open(io.BytesIO(picture))
                image.load()
                self.assertEqual(image.format, "JPEG")
                self.assertEqual(image.size, (64, 48) if images else (640, 480))
                text = next(p for p in m.walk()
                            if p.get_content_type() == "text/plain").get_content()
                self.assertIn("A test mail of the alarm", text)

    def check_not_sent(self, closing, **server):
        # The deadline counts from the connect: starting the program up (a
        # second or more under emulation on a busy machine) is not the
        # mail's.
        if server:
            with SmtpScript(**server) as script:
                result, took = self.run_test_mail()
                if script.sessions:
                    took = time.monotonic() - script.sessions[0].accepted_at
        else:
            result, took = self.run_test_mail()
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertLess(took, DEADLINE + 1.5)
        errors = result.stderr.decode()
        self.assertRegex(errors, re.compile(closing, re.M))
        self.assertEqual(len(re.findall(r"^cctv-test-mail: ", errors, re.M)), 1, errors)
        self.assertNotRegex(result.stdout.decode(), SENT)

    def test_no_server(self):
        self.check_not_sent(r"^cctv-test-mail: NOT SENT: no mail server takes connections on "
                            r"port 25 of this computer \(Connection refused\)")

    def test_advice_fits_the_refusal(self):
        # What the closing line advises follows the reply's code and its
        # enhanced status, not only the step it came at.
        recipient = r"the mail server refused the recipient root@localhost .*CCTV_RECIPIENT"
        encryption = (r"the mail server wants encryption or a login first .*relay it with "
                      r"encryption \(docs/mail-servers.md\)")
        later = r"the mail server cannot take the mail now, at %s .*try again later, .*"
        full = r"the mailbox of root@localhost is full .*make room in it"
        cases = [
            (b"RCPT", b"550 5.1.1 <root@localhost>: Recipient address rejected: User unknown",
             recipient),
            (b"RCPT", b"554 5.7.1 <root@localhost>: Relay access denied", recipient),
            (b"MAIL", b"553 5.1.8 <cctv@localhost>: Sender address rejected: Domain not found",
             r"the mail server refused the sender cctv@localhost .*CCTV_SENDER"),
            (b"MAIL", b"530 5.7.0 Must issue a STARTTLS command first", encryption),
            (b"RCPT", b"530 5.7.0 Authentication required", encryption),
            (b"RCPT", b"452 4.3.1 Insufficient system storage", later % "RCPT"),
            (b"RCPT", b"450 4.2.0 <root@localhost>: Recipient address rejected: Greylisted",
             later % "RCPT"),
            (b"MAIL", b"421 4.3.2 Service shutting down", later % "MAIL"),
            (b"RCPT", b"452 4.2.2 Mailbox full", full),
            (b".", b"552 5.2.2 Over quota", full),
            (b"DATA", b"554 5.3.0 No data here", r"the mail server refused the mail at DATA .*"
             r"look at the server's log"),
        ]
        for verb, reply, closing in cases:
            with self.subTest(reply=reply):
                self.check_not_sent(r"^cctv-test-mail: NOT SENT: %s$" % closing,
                                    replies={verb: reply + b"\r\n"})

    def test_a_server_that_stalls(self):
        self.check_not_sent(r"^cctv-test-mail: NOT SENT: the mail timed out after 2 s waiting "
                            r"for the mail server at greeting: the server stalled", silent=True)

    def test_arguments_refused(self):
        result = subprocess.run([TEST_MAIL, "now"], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"usage: cctv-test-mail", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
