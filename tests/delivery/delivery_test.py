"""cctv's mails through Debian's own mail servers, read back with a MIME parser.

For Postfix, Exim 4 and OpenSMTPD in turn: install the server from Debian's
packages, configure it with the files in mail/ (the README's settings),
start it in a private network namespace, run the real cctv there on frame
sequences from a tiny frame up to 1920x1080 (two detections a run), and
check every delivered message: Subject, From, To, a multipart/mixed body and
an attachment <stamp>.jpg of type image/jpeg whose bytes equal the saved
snapshot. Then remove the server. Postfix is also run hardened (bare line
feeds normalized, and refused, for every client), and Postfix
and Exim relay through a stand-in for a provider's submission server.

Run as root, on CI or a throwaway machine only: it replaces the machine's
mail server. Usage: delivery_test.py WORK CCTV_LOCAL CCTV_RELAY
(WORK holds frames/ and base/, the camera and base directory of both
builds; CCTV_LOCAL mails cctvmail@localhost, CCTV_RELAY owner@provider.test).
"""

import email
import email.policy
import glob
import os
import shutil
import subprocess
import sys
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
MAIL = os.path.join(HERE, "..", "..", "mail")
NETNS = "cctv-delivery"
USER = "cctvmail"
SENDER = "cctv@localhost"
LOCAL_RECIPIENT = USER + "@localhost"
RELAY_RECIPIENT = "owner@provider.test"
# The stand-in's name resolves, inside the namespace only, to an address
# that is not this host's own (Exim will not relay to itself).
PROVIDER_NAME = "smtp.provider.test"
PROVIDER_ADDRESS = "127.0.0.2"
NETNS_HOSTS = "/etc/netns/%s/hosts" % NETNS
PROVIDER_LOGIN = ("you@example.org", "app-password")
SCENES = [(16, 12), (640, 480), (1920, 1080)]

WORK, CCTV_LOCAL, CCTV_RELAY = sys.argv[1:4]
FRAMES = os.path.join(WORK, "frames")
BASE = os.path.join(WORK, "base")
HOME = os.path.join(WORK, "home", USER)
MAILDIR = os.path.join(HOME, "Maildir", "new")
results = []          # (server, case, detail, ok)


def run(*command, check=True, **kwargs):
    return subprocess.run(list(command), check=check, text=True, capture_output=True, **kwargs)


def in_netns(*command):
    return ["ip", "netns", "exec", NETNS] + list(command)


def mail_file(name, provider_ca=None):
    """A file of mail/, with the provider's name replaced by its stand-in."""
    with open(os.path.join(MAIL, name)) as f:
        text = f.read()
    text = text.replace("smtp.example.org", PROVIDER_NAME)
    if provider_ca:
        text = text.replace("/etc/ssl/certs/ca-certificates.crt", provider_ca)
    return text


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run("apt-get", "-y", "-q", "--no-install-recommends", *args, env=env)


def preseed(lines):
    subprocess.run(["debconf-set-selections"], input=lines, text=True, check=True)


# ---------------------------------------------------------------- scenes

def write_scene(size, seed):
    """Four frames of coloured noise: both pairs move."""
    shutil.rmtree(FRAMES, ignore_errors=True)
    os.makedirs(FRAMES)
    for i in range(4):
        bands = [Image.effect_noise(size, 60 + 10 * ((seed + i + b) % 3)) for b in range(3)]
        Image.merge("RGB", bands).save(os.path.join(FRAMES, "%04d.png" % i))


def run_cctv(program):
    """Runs cctv on the scene in the namespace; returns its result and snapshots."""
    shutil.rmtree(BASE, ignore_errors=True)
    os.makedirs(BASE)
    result = run(*in_netns(program), check=False, timeout=300, stdin=subprocess.DEVNULL)
    snapshots = sorted(glob.glob(os.path.join(BASE, "*", "*.jpg")))
    return result, snapshots


def wait_for_files(pattern, count, timeout=90):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = sorted(glob.glob(pattern))
        if len(found) >= count:
            return found
        time.sleep(0.2)
    return sorted(glob.glob(pattern))


def check_message(path, snapshot, recipient):
    """Why the delivered message does not carry the snapshot, or None."""
    stamp = os.path.basename(snapshot)[:-len(".jpg")]
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    if message["Subject"] != "ORLU_VESK-" + stamp:
        return "Subject is %r" % message["Subject"]
    if message["From"] != SENDER or message["To"] != recipient:
        return "From %r, To %r" % (message["From"], message["To"])
    if message.get_content_type() != "multipart/mixed":
        return "body is %s" % message.get_content_type()
    parts = [p for p in message.iter_attachments() if p.get_filename() == stamp + ".jpg"]
    if len(parts) != 1 or parts[0].get_content_type() != "image/jpeg":
        return "no single image/jpeg attachment %s.jpg" % stamp
    with open(snapshot, "rb") as f:
        if parts[0].get_content() != f.read():
            return "attachment differs from the snapshot"
    return None


def subject_of(path):
    with open(path, "rb") as f:
        return email.message_from_binary_file(f, policy=email.policy.default)["Subject"]


def deliveries(server, program, store_pattern, recipient, scenes=SCENES):
    """Runs cctv on each scene and checks every delivered message."""
    for size in scenes:
        case = "%dx%d" % size
        write_scene(size, len(results))
        before = set(glob.glob(store_pattern))
        result, snapshots = run_cctv(program)
        if result.returncode != 0 or len(snapshots) != 2:
            results.append((server, case, "cctv status %d, %d snapshots: %s"
                            % (result.returncode, len(snapshots), result.stderr.strip()[-300:]),
                            False))
            continue
        found = wait_for_files(store_pattern, len(before) + 2)
        new = {subject_of(p): p for p in found if p not in before}
        for snapshot in snapshots:
            stamp = os.path.basename(snapshot)[:-len(".jpg")]
            path = new.get("ORLU_VESK-" + stamp)
            problem = check_message(path, snapshot, recipient) if path else "not delivered"
            detail = "%d-byte snapshot: %s" % (os.path.getsize(snapshot),
                                               problem or "attachment identical")
            results.append((server, case, detail, problem is None))


# ---------------------------------------------------------------- servers

class Server:
    """A mail server run in the foreground, its output kept in WORK."""
    name = ""
    packages = []

    def start(self):
        self.log = os.path.join(WORK, self.packages[0] + ".log")
        self.process = subprocess.Popen(in_netns(*self.command()), stdin=subprocess.DEVNULL,
                                        stdout=open(self.log, "ab"), stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            listening = run(*in_netns("ss", "-Htln", "sport = :25")).stdout
            if listening.strip():
                return
            time.sleep(0.2)
        raise RuntimeError("%s does not listen on port 25; see %s" % (self.name, self.log))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def remove(self):
        if os.path.isdir("/var/log/exim4"):
            shutil.copytree("/var/log/exim4", os.path.join(WORK, "exim4-logs"), dirs_exist_ok=True)
        apt("purge", "--auto-remove", *self.packages)


class Postfix(Server):
    name = "Postfix"
    packages = ["postfix", "libsasl2-modules"]

    def install(self):
        preseed("postfix postfix/main_mailer_type select No configuration\n")
        apt("install", *self.packages)
        self.name = "Postfix " + run("postconf", "-d", "-h", "mail_version").stdout.strip()

    def configure(self, *extra):
        # No syslog on a bare machine: the test keeps Postfix's log in WORK.
        text = mail_file("postfix-main.cf") + "".join(extra)
        write("/etc/postfix/main.cf", text + "maillog_file = /dev/stdout\nsmtp_tls_loglevel = 1\n")
        run("newaliases")

    def command(self):
        run(*in_netns("/usr/lib/postfix/configure-instance.sh", "-"))
        return ["postfix", "start-fg"]

    def stop(self):
        run("postfix", "stop", check=False)
        Server.stop(self)


class Exim(Server):
    name = "Exim"
    packages = ["exim4-daemon-light", "exim4-base", "exim4-config"]

    def install(self):
        preseed("exim4-config exim4/dc_eximconfig_configtype select "
                "local delivery only; not on a network\n")
        apt("install", *self.packages)
        self.name = "Exim " + run("exim4", "-bV").stdout.split()[2]

    def configure(self, conf="exim4-local.conf", macros="", passwd=""):
        write("/etc/exim4/update-exim4.conf.conf", mail_file(conf))
        write("/etc/exim4/exim4.conf.localmacros", macros)
        write("/etc/exim4/passwd.client", passwd, 0o640)
        shutil.chown("/etc/exim4/passwd.client", "root", "Debian-exim")
        run("update-exim4.conf")

    def command(self):
        os.makedirs("/run/exim4", exist_ok=True)
        shutil.chown("/run/exim4", "Debian-exim", "Debian-exim")
        return ["exim4", "-bdf", "-q10s"]


class OpenSmtpd(Server):
    name = "OpenSMTPD"
    packages = ["opensmtpd"]

    def install(self):
        apt("install", *self.packages)
        version = run("dpkg-query", "-W", "-f", "${Version}", "opensmtpd").stdout
        self.name = "OpenSMTPD " + version.split("p")[0]

    def configure(self):
        write("/etc/smtpd.conf", mail_file("opensmtpd-smtpd.conf"))
        run("smtpd", "-n")

    def command(self):
        return ["smtpd", "-d"]


# ---------------------------------------------------------------- provider

def make_certificates():
    """A test CA and a certificate of the provider stand-in signed by it."""
    tls = os.path.join(WORK, "tls")
    os.makedirs(tls, exist_ok=True)
    ca, ca_key = os.path.join(tls, "ca.pem"), os.path.join(tls, "ca.key")
    cert, key = os.path.join(tls, "provider.pem"), os.path.join(tls, "provider.key")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=cctv test CA", "-keyout", ca_key, "-out", ca)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + PROVIDER_NAME,
        "-addext", "subjectAltName=DNS:" + PROVIDER_NAME,
        "-keyout", key, "-out", cert + ".csr")
    run("openssl", "x509", "-req", "-in", cert + ".csr", "-CA", ca, "-CAkey", ca_key,
        "-CAcreateserial", "-days", "2", "-copy_extensions", "copy", "-out", cert)
    os.chmod(tls, 0o755)
    for path in (ca, cert):
        os.chmod(path, 0o644)
    return ca, cert, key


def relay_deliveries(server, cert, key):
    """Starts the configured server and the provider; checks what it receives."""
    server.start()
    store = os.path.join(WORK, "provider-" + server.packages[0])
    provider = start_provider(cert, key, store)
    try:
        deliveries(server.name + " relay", CCTV_RELAY, os.path.join(store, "*.eml"),
                   RELAY_RECIPIENT, [(640, 480), (1920, 1080)])
    finally:
        provider.terminate()
        provider.wait()


def start_provider(cert, key, store):
    shutil.rmtree(store, ignore_errors=True)
    return subprocess.Popen(in_netns(sys.executable, os.path.join(HERE, "provider.py"),
                                     PROVIDER_ADDRESS, "587", cert, key, *PROVIDER_LOGIN, store),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(WORK, "provider.log"), "ab"))


# ---------------------------------------------------------------- the runs

def postfix_runs(server, ca, cert, key):
    deliveries(server.name, CCTV_LOCAL, os.path.join(MAILDIR, "*"), LOCAL_RECIPIENT)

    # Hardened as careful administrators and newer versions configure it:
    # bare line feeds normalized, or refused outright, with no exclusions.
    hardened = mail_file("postfix-hardened.cf")
    for forbid in ("normalize", "yes"):
        server.stop()
        server.configure(hardened.replace("smtpd_forbid_bare_newline = normalize\n",
                                          "smtpd_forbid_bare_newline = %s\n" % forbid))
        server.start()
        deliveries("%s hardened, bare newline %s" % (server.name, forbid), CCTV_LOCAL,
                   os.path.join(MAILDIR, "*"), LOCAL_RECIPIENT, [(640, 480)])

    # Relayed through the provider's stand-in.
    server.stop()
    write("/etc/postfix/sasl_passwd", mail_file("postfix-sasl_passwd"), 0o600)
    run("postmap", "/etc/postfix/sasl_passwd")
    # Without a name server here, Postfix looks the provider up in /etc/hosts.
    server.configure(mail_file("postfix-relay.cf", ca), "smtp_host_lookup = native\n")
    relay_deliveries(server, cert, key)


def exim_runs(server, ca, cert, key):
    deliveries(server.name, CCTV_LOCAL, os.path.join(MAILDIR, "*"), LOCAL_RECIPIENT)
    server.stop()
    macros = mail_file("exim4-localmacros") + \
        "REMOTE_SMTP_SMARTHOST_TLS_VERIFY_CERTIFICATES = %s\n" % ca
    server.configure("exim4-smarthost.conf", macros, mail_file("exim4-passwd.client"))
    relay_deliveries(server, cert, key)


def opensmtpd_runs(server, ca, cert, key):
    deliveries(server.name, CCTV_LOCAL, os.path.join(MAILDIR, "*"), LOCAL_RECIPIENT)


def main():
    os.chmod(WORK, 0o755)
    os.makedirs(os.path.dirname(HOME), exist_ok=True)
    run("useradd", "--create-home", "--home-dir", HOME, "--shell", "/usr/sbin/nologin", USER)
    run("ip", "netns", "add", NETNS)
    # "ip netns exec" shows the processes it starts this file as /etc/hosts.
    made_netns_dir = not os.path.isdir("/etc/netns")
    os.makedirs(os.path.dirname(NETNS_HOSTS), exist_ok=True)
    write(NETNS_HOSTS, "127.0.0.1 localhost\n%s %s\n" % (PROVIDER_ADDRESS, PROVIDER_NAME))
    policy = "/usr/sbin/policy-rc.d"
    own_policy = not os.path.exists(policy)
    if own_policy:
        # Keeps each package from starting its server on the machine's port 25.
        write(policy, "#!/bin/sh\nexit 101\n", 0o755)
    try:
        run(*in_netns("ip", "link", "set", "lo", "up"))
        ca, cert, key = make_certificates()
        servers = [(Postfix(), postfix_runs), (Exim(), exim_runs), (OpenSmtpd(), opensmtpd_runs)]
        only = os.environ.get("DELIVERY_SERVERS")  # e.g. "Exim,Postfix", to try one alone
        for server, runs in servers:
            if only and type(server).__name__ not in only.split(","):
                continue
            print("== installing", server.packages[0], flush=True)
            try:
                server.install()
                server.configure()
                server.start()
                print("== %s: sending" % server.name, flush=True)
                runs(server, ca, cert, key)
            except Exception as e:  # report, then go on with the next server
                detail = getattr(e, "stderr", None) or ""
                results.append((server.name, "-", "failed: %s %s" % (e, detail.strip()[-500:]),
                                False))
            finally:
                if getattr(server, "process", None):
                    server.stop()
                server.remove()
    finally:
        if own_policy:
            os.remove(policy)
        run("ip", "netns", "delete", NETNS, check=False)
        shutil.rmtree(os.path.dirname(NETNS_HOSTS), ignore_errors=True)
        if made_netns_dir:
            os.rmdir("/etc/netns")
        run("userdel", USER, check=False)

    print()
    print("%-44s %-10s %s" % ("server", "frames", "result"))
    for server, case, detail, ok in results:
        print("%-44s %-10s %s%s" % (server, case, "" if ok else "FAILED: ", detail))
    passed = sum(ok for *_, ok in results)
    print()
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
