"""Stands in for a mail provider's submission server, on loopback only.

Listens on ADDRESS:PORT, offers STARTTLS with the given certificate and,
only inside TLS, AUTH PLAIN and LOGIN for one user; refuses mail from a
client that has not logged in; stores each accepted message in STORE as
NNN.eml.
Usage: provider.py ADDRESS PORT CERT KEY USER PASSWORD STORE
"""

import base64
import os
import socket
import ssl
import sys


class Session:
    def __init__(self, conn, context, user, password, store):
        self.conn, self.context = conn, context
        self.user, self.password, self.store = user, password, store
        self.peer = conn.makefile("rwb")
        self.tls = self.authenticated = False

    def say(self, text):
        self.peer.write(text.encode() + b"\r\n")
        self.peer.flush()

    def line(self):
        data = self.peer.readline()
        if not data:
            raise EOFError
        return data.rstrip(b"\r\n").decode("utf-8", "replace")

    def run(self):
        self.say("220 provider.test ESMTP submission")
        while True:
            command = self.line()
            verb = command.split(" ", 1)[0].upper()
            if verb == "EHLO":
                self.say("250-provider.test")
                self.say("250-AUTH PLAIN LOGIN" if self.tls else "250-STARTTLS")
                self.say("250 8BITMIME")
            elif verb == "STARTTLS" and not self.tls:
                self.say("220 2.0.0 Ready to start TLS")
                self.conn = self.context.wrap_socket(self.conn, server_side=True)
                self.peer = self.conn.makefile("rwb")
                self.tls = True
            elif verb == "AUTH" and self.tls:
                self.auth(command.split(" ")[1:])
            elif verb in ("MAIL", "RCPT", "DATA") and not self.authenticated:
                self.say("530 5.7.0 Authentication required")
            elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
                self.say("250 2.0.0 Ok")
            elif verb == "DATA":
                self.say("354 End data with <CR><LF>.<CR><LF>")
                self.data()
            elif verb == "QUIT":
                self.say("221 2.0.0 Bye")
                return
            else:
                self.say("502 5.5.2 Not here")

    def auth(self, words):
        mechanism = words[0].upper() if words else ""
        if mechanism == "PLAIN":
            if len(words) > 1:
                token = words[1]
            else:
                self.say("334 ")
                token = self.line()
            parts = base64.b64decode(token).split(b"\0")
            user, password = parts[-2].decode(), parts[-1].decode()
        elif mechanism == "LOGIN":
            self.say("334 " + base64.b64encode(b"Username:").decode())
            user = base64.b64decode(self.line()).decode()
            self.say("334 " + base64.b64encode(b"Password:").decode())
            password = base64.b64decode(self.line()).decode()
        else:
            self.say("504 5.5.4 Unknown mechanism")
            return
        self.authenticated = user == self.user and password == self.password
        self.say("235 2.7.0 Authenticated" if self.authenticated else
                 "535 5.7.8 Authentication failed")

    def data(self):
        message = bytearray()
        while True:
            line = self.peer.readline()
            if not line or line == b".\r\n":
                break
            message += line[1:] if line.startswith(b".") else line
        count = len(os.listdir(self.store)) + 1
        with open(os.path.join(self.store, "%03d.eml" % count), "wb") as f:
            f.write(message)
        self.say("250 2.0.0 Ok: stored")


def main():
    address, port, cert, key, user, password, store = sys.argv[1:]
    os.makedirs(store, exist_ok=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server((address, int(port)))
    print("provider listening on %s:%s" % (address, port), flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            Session(conn, context, user, password, store).run()
        except (EOFError, OSError, ssl.SSLError, ValueError, IndexError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
