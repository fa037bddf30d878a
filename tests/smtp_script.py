"""A scripted SMTP server for the tests, and the exact bytes cctv must send.

The server listens on 127.0.0.1 (port 25 by default: the tests run in a
private network namespace), answers each command with a fixed reply,
records every byte of every connection, and can misbehave on purpose.
"""

import base64
import re
import select
import socket
import threading
import time

SENDER = b"cctv@localhost"
RECIPIENT = b"root@localhost"
HELO_DOMAIN = b"localhost"

GREETING = b"220 test.invalid ESMTP scripted\r\n"
REPLIES = {
    b"HELO": b"250 test.invalid\r\n",
    b"MAIL": b"250 2.1.0 Ok\r\n",
    b"RCPT": b"250 2.1.5 Ok\r\n",
    b"DATA": b"354 End data with <CR><LF>.<CR><LF>\r\n",
    b".": b"250 2.0.0 Ok: queued as 1\r\n",
    b"QUIT": b"221 2.0.0 Bye\r\n",
}


def expected_message(subject, filename, data):
    """The message that carries data as the attachment filename.jpg: every
    line ends in CRLF."""
    text = base64.b64encode(data)
    lines = b"\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))
    return (b"From: " + SENDER + b"\r\n"
            b"To: " + RECIPIENT + b"\r\n"
            b"Subject: ORLU_VESK-" + subject + b"\r\n"
            b"Content-Type: multipart/mixed; boundary=\"boundary\"\r\n"
            b"Mime-Version: 1.0\r\n"
            b"\r\n"
            b"--boundary\r\n"
            b"Content-Type: text/html; charset=utf-8; Content-Transfer-Encoding: base64\r\n"
            b"\r\nORLU-VESK\r\n"
            b"--boundary\r\n"
            b"Content-Disposition: attachment; filename=\"" + filename + b".jpg\"\r\n"
            b"Content-Type: image/jpeg; name=\"" + filename + b".jpg\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n"
            + lines +
            b"\r\n--boundary--\r\n")


def expected_session(subject, filename, data):
    """Every byte that one complete mail sends to the server."""
    return (b"HELO " + HELO_DOMAIN + b"\r\n"
            b"MAIL From: <" + SENDER + b">\r\n"
            b"RCPT To: <" + RECIPIENT + b">\r\n"
            b"DATA\r\n"
            + expected_message(subject, filename, data) +
            b".\r\n")


def subject_of(data):
    """What the subject of the mail in data says after "ORLU_VESK-" (a
    detection's: its time stamp), as bytes; None when data holds none."""
    found = re.search(rb"\nSubject: ORLU_VESK-(.*)\r\n", data)
    return found.group(1) if found else None


def subject(session):
    """The subject of the mail a session carried, as subject_of says it."""
    return subject_of(bytes(session.received))


def attachment(session):
    """The decoded picture of the mail a session carried."""
    body = bytes(session.received).split(b"Content-Transfer-Encoding: base64\r\n\r\n")[-1]
    return base64.b64decode(body.split(b"\r\n--boundary--\r\n", 1)[0])


def all_replies(greeting=GREETING):
    """What the client prints when it reads every reply of a complete mail."""
    return greeting + b"".join(REPLIES[v] for v in (b"HELO", b"MAIL", b"RCPT", b"DATA", b"."))


def full_listener(port=25):
    """A listener on port whose queue is full, so that it drops further SYNs
    and a connect never completes; returns the sockets to close."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(0)
    sockets = [listener]
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        sockets.append(filler)
    return sockets


class Session:
    def __init__(self):
        self.received = bytearray()
        self.accepted_at = time.monotonic()
        self.early = False      # the client spoke before the greeting
        self.accepted = False   # the server confirmed the end of the data
        self.done = threading.Event()


class SmtpScript:
    """Serves connections one after another until stop().

    greeting_delay: seconds to wait before the greeting.
    close_after:    a verb (b"HELO", b"MAIL", ..., b"." for the end of the
                    data) after which the server closes the connection
                    without replying.
    close_in_data:  close once this many bytes of message have come in.
    silent:         never send anything; keep the connection open.
    deaf_in_data:   answer DATA, then read nothing more; keep the connection
                    open.
    endless:        a greeting of "220-" lines that never ends, sent as fast
                    as the client takes it.
    mute_after_greeting: greet, then never answer again.
    reply_delay:    seconds to wait before each reply.
    split:          send replies one byte at a time.
    padding:        bytes of continuation lines before each reply, with the
                    reply's own code, as SMTP has it ("220-" before "220 ").
    replies:        replies of its own for some verbs, such as refusals.
    first_replies:  the same, for the first connection only.
    refuse_first:   (needle, reply): the end of data of the first message
                    that holds needle gets that reply.
    """

    def __init__(self, port=25, greeting=GREETING, greeting_delay=0.0,
                 close_after=None, close_in_data=None, silent=False,
                 mute_after_greeting=False, reply_delay=0.0, split=False, padding=0,
                 replies=None, deaf_in_data=False, endless=False, first_replies=None,
                 refuse_first=None):
        self.greeting = greeting
        self.greeting_delay = greeting_delay
        self.close_after = close_after
        self.close_in_data = close_in_data
        self.silent = silent
        self.deaf_in_data = deaf_in_data
        self.endless = endless
        self.mute_after_greeting = mute_after_greeting
        self.reply_delay = reply_delay
        self.split = split
        self.padding = padding
        self.replies = {**REPLIES, **(replies or {})}
        self.first_replies = {**self.replies, **(first_replies or {})}
        self.refuse_first = refuse_first
        self.sessions = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(8)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping = True
        try:
            socket.create_connection(("127.0.0.1", self.listener.getsockname()[1]), 1).close()
        except OSError:
            pass
        self.thread.join(5)
        self.listener.close()

    def _serve(self):
        while True:
            conn, _ = self.listener.accept()
            if self.stopping:
                conn.close()
                return
            session = Session()
            self.sessions.append(session)
            try:
                self._talk(conn, session)
            except OSError:
                pass
            finally:
                conn.close()
                session.done.set()

    def _receive(self, conn, session):
        chunk = conn.recv(65536)
        session.received += chunk
        return chunk

    def _talk(self, conn, session):
        if self.silent:
            while not self.stopping and self._receive(conn, session):
                pass
            return
        if self.endless:
            conn.settimeout(1)
            while not self.stopping:
                conn.send(b"220-" + b"e" * 60 + b"\r\n")
            return
        time.sleep(self.greeting_delay)
        session.early = bool(select.select([conn], [], [], 0)[0])
        self._reply(conn, self.greeting)
        pending = b""
        in_data = False
        data_bytes = 0
        while True:
            chunk = self._receive(conn, session)
            if not chunk:
                return
            if self.mute_after_greeting:
                continue
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                line = line[:-1] if line.endswith(b"\r") else line
                if in_data and line != b".":
                    data_bytes += len(line) + 2
                    if self.close_in_data is not None and data_bytes >= self.close_in_data:
                        return
                    continue
                verb = b"." if in_data else line.split(b" ", 1)[0].upper()
                in_data = verb == b"DATA"
                if verb == self.close_after:
                    return
                replies = self.first_replies if session is self.sessions[0] else self.replies
                reply = replies.get(verb, b"500 5.5.2 unknown command\r\n")
                if verb == b"." and self.refuse_first and self.refuse_first[0] in session.received:
                    reply = self.refuse_first[1]
                    self.refuse_first = None
                session.accepted = session.accepted or (verb == b"." and reply.startswith(b"250"))
                time.sleep(self.reply_delay)
                self._reply(conn, reply)
                if verb == b"QUIT":
                    return
                if verb == b"DATA" and self.deaf_in_data:
                    while not self.stopping:
                        time.sleep(0.05)
                    return

    def _reply(self, conn, reply):
        text = reply[:3] + b"-" + b"p" * (self.padding - 6) + b"\r\n" if self.padding else b""
        text += reply
        if not self.split:
            conn.sendall(text)
            return
        for i in range(len(text)):
            conn.sendall(text[i:i + 1])
            time.sleep(0.001)

    def wait_sessions(self, count, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.sessions) >= count and all(s.done.is_set() for s in self.sessions[:count]):
                return True
            time.sleep(0.02)
        return False
