"""Runs cctv against the demo's mail sink and reports what arrived.

Run inside a private network namespace (the sink takes port 25 there).
Usage: demo_run.py SNAPSHOT_DIR MAIL_DIR CCTV [EMULATOR ARGS...]
(the command that runs cctv, such as qemu-aarch64-static -L ROOT cctv)
"""

import email
import email.policy
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_sink import MailSink  # noqa: E402


def attachment(path):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    for part in message.iter_attachments():
        if part.get_content_type() == "image/jpeg":
            return message["Subject"], part.get_filename(), part.get_content()
    return message["Subject"], None, None


def main():
    snapshot_dir, mail_dir = sys.argv[1:3]
    sink = MailSink(mail_dir)
    status = subprocess.call(sys.argv[3:], stdin=subprocess.DEVNULL)
    sink.close()

    mailed = {}
    for path in sink.stored:
        subject, name, data = attachment(path)
        mailed[name] = (path, subject, data)
    snapshots = sorted(os.listdir(snapshot_dir)) if os.path.isdir(snapshot_dir) else []

    print()
    print("cctv exited with status %d" % status)
    print("snapshots: %s" % snapshot_dir)
    print("mails:     %s (open the .eml files in a mail program)" % mail_dir)
    print("detections: %d, mails: %d" % (len(snapshots), len(sink.stored)))
    print()
    print("%-34s %9s  %-8s %s" % ("snapshot", "bytes", "mail", "attachment"))
    intact = 0
    for name in snapshots:
        with open(os.path.join(snapshot_dir, name), "rb") as f:
            saved = f.read()
        if name not in mailed:
            print("%-34s %9d  %-8s %s" % (name, len(saved), "-", "not mailed"))
            continue
        path, subject, data = mailed[name]
        same = data == saved
        intact += same
        print("%-34s %9d  %-8s %d bytes, %s" % (name, len(saved), os.path.basename(path),
              len(data), "identical to the snapshot" if same else "DIFFERS from the snapshot"))
    ok = status == 0 and snapshots and intact == len(snapshots) == len(sink.stored)
    print()
    print("every snapshot mailed and intact" if ok else "SOMETHING WENT WRONG: see above")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
