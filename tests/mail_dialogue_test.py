"""The mail dialogue, byte for byte, against a scripted server on port 25.

Runs the real sendmail through the send_one driver of the test build,
whose whole mail may take 2 s; send_one exits 0 when the server took the
mail, 3 when not. Needs a private network namespace (netns.sh).
"""

import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_script import (GREETING, REPLIES, SmtpScript, all_replies, expected_session,  # noqa: E402
                         full_listener)

SEND_ONE = os.environ["SEND_ONE"]
SUBJECT = b"2026.3.7_9:5:2.40"
NOT_SENT = 3
TIMED_OUT = "the mail timed out after 2 s waiting for the mail server at "


class MailDialogue(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "snapshot.jpg")

    def tearDown(self):
        self.dir.cleanup()

    def write_file(self, data):
        with open(self.path, "wb") as f:
            f.write(data)

    def send(self, path=None):
        return subprocess.run([SEND_ONE, SUBJECT, SUBJECT, path or self.path],
                              capture_output=True, timeout=30)

    def test_message_bytes_for_each_file_size(self):
        # 57 bytes make exactly one 76-character line; 57 * 36 end on a
        # full line too; the file is encoded in blocks of 57 * 1024 bytes,
        # so the last sizes span two and three blocks.
        rng = random.Random(7)
        for size in (0, 1, 1023, 1024, 57, 57 * 36, 5000, 57 * 1024 + 1000, 130001):
            with self.subTest(size=size):
                data = bytes(rng.randrange(256) for _ in range(size))
                self.write_file(data)
                with SmtpScript() as server:
                    result = self.send()
                    self.assertTrue(server.wait_sessions(1))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                received = bytes(server.sessions[0].received)
                self.assertEqual(received, expected_session(SUBJECT, SUBJECT, data))
                self.assertIsNone(re.search(rb"(?<!\r)\n", received), "a bare line feed")
                self.assertEqual(result.stdout,
                                 self.path.encode() + b"\n" + all_replies())

    def test_each_whole_reply_printed_before_the_next_command(self):
        # A late greeting must still come before HELO; replies that come a
        # byte at a time, or in 1023-byte reads (a 1504-byte greeting), are
        # read to their ends, so that each is printed whole before the next
        # command goes out.
        long_greeting = b"220-" + b"y" * 1490 + b"\r\n220 ok\r\n"
        cases = {
            "late greeting": (dict(greeting_delay=0.3), GREETING),
            "one byte at a time": (dict(split=True), GREETING),
            "greeting longer than one read": (dict(greeting=long_greeting), long_greeting),
        }
        data = b"x" * 10
        self.write_file(data)
        for name, (settings, greeting) in cases.items():
            with self.subTest(name):
                with SmtpScript(**settings) as server:
                    result = self.send()
                    self.assertTrue(server.wait_sessions(1))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertFalse(server.sessions[0].early, "HELO was sent before the greeting")
                self.assertEqual(bytes(server.sessions[0].received),
                                 expected_session(SUBJECT, SUBJECT, data))
                self.assertEqual(result.stdout,
                                 self.path.encode() + b"\n" + all_replies(greeting))

    def test_refusal_ends_the_mail(self):
        # The last line of a multi-line refusal is reported, and the server
        # gets a QUIT and nothing else after the refused command.
        self.write_file(b"abc")
        refusal = b"550-5.1.1 first line\r\n550 5.1.1 <root@localhost>: User unknown\r\n"
        with SmtpScript(replies={b"RCPT": refusal}) as server:
            result = self.send()
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, NOT_SENT, result.stderr)
        self.assertEqual(result.stderr.decode(),
                         "mail of %s not sent: the mail server refused it at RCPT: "
                         "550 5.1.1 <root@localhost>: User unknown\n" % self.path)
        self.assertEqual(bytes(server.sessions[0].received),
                         b"HELO localhost\r\nMAIL From: <cctv@localhost>\r\n"
                         b"RCPT To: <root@localhost>\r\nQUIT\r\n")
        self.assertEqual(result.stdout, self.path.encode() + b"\n" + GREETING +
                         REPLIES[b"HELO"] + REPLIES[b"MAIL"] + refusal + REPLIES[b"QUIT"])

    def test_the_deadline_ends_the_mail(self):
        # However the server holds the mail up, the one deadline of 2 s for
        # the whole mail ends it at the step it had reached, with the cause
        # that held it: reached (1.9 s or more), and not overrun (under
        # 3.5 s from the connect).
        def endless_stdout(result):
            # Only the first bytes are printed, then a line that says how
            # many more came.
            lines = result.stdout.split(b"\n")
            self.assertLess(len(result.stdout), 4096)
            self.assertRegex(lines[-2].decode(), r"^\[\d+ more bytes of the reply not shown\]$")
            self.assertGreater(int(lines[-2][1:].split()[0]), 100000)
            self.assertEqual(lines[-1], b"")
        stopped_reading = "the mail timed out after 2 s, the mail server stopped reading at "
        cases = [
            # Lines keep saying that more follows, then nothing comes: no QUIT.
            ("a reply that never completes", b"abc", dict(replies={b"HELO": b"250-more follows\r\n"}),
             TIMED_OUT + "HELO", b"HELO localhost\r\n", None),
            # Each reply 1.5 s late is under 2 s, but the mail as a whole is not.
            ("every reply late", b"abc", dict(greeting_delay=1.5, reply_delay=1.5),
             TIMED_OUT + "HELO", None, None),
            # A greeting of continuation lines sent as fast as they are taken.
            ("an endless reply", b"abc", dict(endless=True), TIMED_OUT + "greeting", None,
             endless_stdout),
            # After DATA the server takes no more bytes: once the socket
            # buffers are full the writes stall, which is the cause said.
            ("a server that stops reading", os.urandom(24 * 1024 * 1024), dict(deaf_in_data=True),
             stopped_reading + "message", None, None),
            ("a server that never answers", b"abc", dict(silent=True), TIMED_OUT + "greeting", b"",
             None),
        ]
        for name, data, settings, said, received, then in cases:
            with self.subTest(name):
                self.write_file(data)
                with SmtpScript(**settings) as server:
                    start = time.monotonic()
                    result = self.send()
                    end = time.monotonic()
                    # The session ends with the client, but for a server
                    # that no longer reads.
                    self.assertTrue(received is None or server.wait_sessions(1))
                self.assertEqual(result.returncode, NOT_SENT, result.stderr)
                self.assertGreaterEqual(end - start, 1.9)
                self.assertLess(end - server.sessions[0].accepted_at, 3.5)
                self.assertEqual(result.stderr.decode(), "mail of %s not sent: %s\n" % (self.path, said))
                if received is not None:
                    self.assertEqual(bytes(server.sessions[0].received), received)
                if then:
                    then(result)

    def test_invalid_replies(self):
        # A line that is not three digits and then a space, a "-" or its
        # end is named as invalid and quoted, escaped; the server gets a
        # QUIT and the connection is closed.
        cases = [
            ("garbage greeting", dict(greeting=b"hello there\r\n"), "greeting", "hello there",
             b""),
            ("two digits", dict(replies={b"HELO": b"25\r\n"}), "HELO", "25",
             b"HELO localhost\r\n"),
            ("four digits", dict(replies={b"MAIL": b"2500 ok\r\n"}), "MAIL", "2500 ok",
             b"HELO localhost\r\nMAIL From: <cctv@localhost>\r\n"),
            ("control bytes after a continuation", dict(replies={b"HELO": b"250-a\r\n\x1b[2J\r\n"}),
             "HELO", "\\x1b[2J", b"HELO localhost\r\n"),
            # Every line of a reply carries one code: a refusal that ends
            # in a success is no success.
            ("codes that differ", dict(replies={b"RCPT": b"550-5.1.1 no such user\r\n250 ok\r\n"}),
             "RCPT", "250 ok",
             b"HELO localhost\r\nMAIL From: <cctv@localhost>\r\nRCPT To: <root@localhost>\r\n"),
        ]
        self.write_file(b"abc")
        for name, settings, step, quoted, before_quit in cases:
            with self.subTest(name):
                with SmtpScript(**settings) as server:
                    result = self.send()
                    self.assertTrue(server.wait_sessions(1))
                self.assertEqual(result.returncode, NOT_SENT, result.stderr)
                self.assertEqual(result.stderr.decode(),
                                 'mail of %s not sent: invalid reply from the mail server at '
                                 '%s: "%s"\n' % (self.path, step, quoted))
                self.assertEqual(bytes(server.sessions[0].received), before_quit + b"QUIT\r\n")

    def test_server_bytes_printed_safely(self):
        # Escape sequences and NUL are shown escaped, on standard output and
        # in the refusal; a reply cut off by the deadline still ends its line.
        self.write_file(b"abc")
        greeting = b"220 \x1b]0;owned\x07 hi\x00\r\n"
        with SmtpScript(greeting=greeting,
                        replies={b"HELO": b"554 \x1b[31mno\r\n"}) as server:
            result = self.send()
            self.assertTrue(server.wait_sessions(1))
        self.assertEqual(result.returncode, NOT_SENT, result.stderr)
        self.assertEqual(result.stdout, self.path.encode() + b"\n" +
                         b"220 \\x1b]0;owned\\x07 hi\\x00\r\n" + b"554 \\x1b[31mno\r\n" +
                         REPLIES[b"QUIT"])
        self.assertEqual(result.stderr.decode(), "mail of %s not sent: the mail server refused "
                         "it at HELO: 554 \\x1b[31mno\n" % self.path)
        with SmtpScript(greeting=b"220 partial") as server:
            result = self.send()
        self.assertEqual(result.stdout, self.path.encode() + b"\n220 partial\n")
        self.assertEqual(result.stderr.decode(),
                         "mail of %s not sent: %sgreeting\n" % (self.path, TIMED_OUT))

    def test_no_server(self):
        self.write_file(b"abc")
        result = self.send()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"connect() error!")
        self.assertEqual(result.stdout, self.path.encode() + b"\n")

    def test_connect_that_never_completes(self):
        # A listener whose queue is full drops further SYNs: the connect
        # waits out the 2 s time-out and counts as a failed connect.
        self.write_file(b"abc")
        sockets = full_listener()
        time.sleep(0.2)
        try:
            start = time.monotonic()
            result = self.send()
            elapsed = time.monotonic() - start
        finally:
            for s in sockets:
                s.close()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"connect() error!")
        self.assertGreaterEqual(elapsed, 1.9)

    def test_server_closing_after_helo(self):
        self.write_file(os.urandom(50000))
        with SmtpScript(close_after=b"HELO") as server:
            result = self.send()
        self.assertNotEqual(result.returncode, -signal.SIGPIPE, "killed by SIGPIPE")
        self.assertEqual(result.returncode, NOT_SENT, result.stderr)
        self.assertTrue(bytes(server.sessions[0].received).startswith(b"HELO localhost\r\n"))
        self.assertEqual(result.stderr.decode(), "mail of %s not sent: the mail server closed "
                         "the connection at HELO\n" % self.path)



if __name__ == "__main__":
    unittest.main(verbosity=2)
