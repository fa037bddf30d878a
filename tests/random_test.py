"""Random inputs: the encoder against Python's base64 on thousands of random
buffers, and the reply reading against a server that sends random bytes in
random pieces and closes at random points. Needs a private network
namespace (netns.sh) for the second."""

import base64
import os
import random
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BASE64_RECORDS = os.environ["BASE64_RECORDS"]
SEND_ONE = os.environ["SEND_ONE"]
TIMEOUT = 2          # the test build's time-out of a whole mail


def is_subsequence(small, big):
    it = iter(big)
    return all(b in it for b in small)


def shown_bytes(printed):
    """The server's bytes that printed text shows: without the lines that
    say how much was not shown, with escapes undone. Line feeds are left
    out: a reply cut short is ended with one of the program's own."""
    printed = re.sub(rb"\[\d+ more bytes of the reply not shown\]\n", b"", printed)
    printed = re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), printed)
    return printed.replace(b"\n", b"")


class RandomServer:
    """Greets nobody: sends random bytes at random moments, then closes."""

    def __init__(self, rng):
        self.rng = rng
        self.sent = bytearray()
        self.listener = socket.create_server(("127.0.0.1", 25))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        self.accepted_at = time.monotonic()
        conn.settimeout(0.01)
        try:
            for _ in range(self.rng.randrange(0, 12)):
                action = self.rng.random()
                if action < 0.1:
                    time.sleep(TIMEOUT + 0.3)            # longer than a read may wait
                elif action < 0.4:
                    time.sleep(self.rng.random() * 0.2)
                else:
                    data = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 3000)))
                    conn.sendall(data)
                    self.sent += data
                try:
                    while conn.recv(65536):              # take what the client sends
                        pass
                except socket.timeout:
                    pass
        except OSError:
            pass
        finally:
            conn.close()
            self.listener.close()


class RandomInputs(unittest.TestCase):
    def test_base64_matches_and_round_trips(self):
        rng = random.Random(1)
        inputs = [bytes(rng.randrange(256) for _ in range(rng.randrange(0, 5000)))
                  for _ in range(3000)]
        stream = b"".join(struct.pack("<I", len(x)) + x for x in inputs)
        out = subprocess.run([BASE64_RECORDS], input=stream, capture_output=True,
                             check=True).stdout
        pos = 0
        for data in inputs:
            (length,) = struct.unpack_from("<I", out, pos)
            text = out[pos + 4:pos + 4 + length]
            pos += 4 + length
            self.assertEqual(text, base64.b64encode(data), "input of %d bytes" % len(data))
            self.assertEqual(base64.b64decode(text, validate=True), data)
        self.assertEqual(pos, len(out))

    def test_reply_reading_survives_random_servers(self):
        with tempfile.NamedTemporaryFile(suffix=".jpg") as snapshot:
            snapshot.write(os.urandom(100))
            snapshot.flush()
            path = snapshot.name.encode()
            for seed in range(30):
                with self.subTest(seed=seed):
                    server = RandomServer(random.Random(seed))
                    result = subprocess.run([SEND_ONE, "s", "s", path], capture_output=True,
                                            timeout=TIMEOUT + 10)
                    elapsed = time.monotonic() - server.accepted_at
                    server.thread.join(30)
                    self.assertIn(result.returncode, (0, 3), result.stderr)
                    self.assertLess(elapsed, TIMEOUT + 1)
                    self.assertTrue(result.stdout.startswith(path + b"\n"))
                    printed = result.stdout[len(path) + 1:]
                    # Printable text only; a carriage return only ends a line.
                    self.assertIsNone(re.search(rb"[^\x20-\x7e\n\r]|\r(?!\n)", printed))
                    self.assertTrue(printed == b"" or printed.endswith(b"\n"))
                    sent = bytes(server.sent).replace(b"\n", b"")
                    self.assertTrue(is_subsequence(shown_bytes(printed), sent),
                                    "printed bytes that the server never sent")
                    self.assertLessEqual(result.stderr.count(b"not sent"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
