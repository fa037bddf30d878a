"""A small SMTP sink: accepts every mail and stores it as an .eml file.

It speaks just enough SMTP for a local client: greeting, HELO/EHLO, MAIL,
RCPT, DATA (with dot-unstuffing), RSET, NOOP and QUIT. For demos and tests
on loopback only.
"""

import os
import socket
import threading

REPLIES = {
    b"HELO": b"250 sink.invalid\r\n",
    b"EHLO": b"250 sink.invalid\r\n",
    b"MAIL": b"250 2.1.0 Ok\r\n",
    b"RCPT": b"250 2.1.5 Ok\r\n",
    b"RSET": b"250 2.0.0 Ok\r\n",
    b"NOOP": b"250 2.0.0 Ok\r\n",
    b"DATA": b"354 End data with <CR><LF>.<CR><LF>\r\n",
    b"QUIT": b"221 2.0.0 Bye\r\n",
}


class MailSink:
    def __init__(self, directory, port=25):
        self.directory = directory
        self.stored = []
        os.makedirs(directory, exist_ok=True)
        self.listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        # shutdown() wakes the accept() that the thread is waiting in.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(10)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                try:
                    self._talk(conn.makefile("rwb"))
                except OSError:
                    pass

    def _store(self, message):
        path = os.path.join(self.directory, "%03d.eml" % (len(self.stored) + 1))
        with open(path, "wb") as f:
            f.write(message)
        self.stored.append(path)

    def _talk(self, peer):
        peer.write(b"220 sink.invalid ESMTP mail sink\r\n")
        peer.flush()
        for line in peer:
            verb = line.split(None, 1)[0].upper() if line.strip() else b""
            if verb == b"DATA":
                peer.write(REPLIES[verb])
                peer.flush()
                message = bytearray()
                for data in peer:
                    if data.rstrip(b"\r\n") == b".":
                        break
                    message += data[1:] if data.startswith(b".") else data
                self._store(bytes(message))
                peer.write(b"250 2.0.0 Ok: stored as %03d.eml\r\n" % len(self.stored))
            else:
                peer.write(REPLIES.get(verb, b"500 5.5.2 unknown command\r\n"))
            peer.flush()
            if verb == b"QUIT":
                return
