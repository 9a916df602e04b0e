#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Real mail servers for liblogs' interoperability test, configured in a
folder of their own on free 127.0.0.1 ports and stopped again by this script.

  mailpeers.py postfix|exim FOLDER USER PASSWORD

postfix: Debian's Postfix with Dovecot for SASL (installed packages, run with
  configurations in FOLDER). exim: Debian's exim4-daemon-heavy, unpacked by
  scripts/fetch-exim.sh into build-deps/exim (Exim and Postfix exclude each
  other as packages), or LIBLOGS_EXIM_ROOT.

Each server gets four ports: "submission" (STARTTLS required before AUTH),
"smtps" (TLS from the first byte, AUTH), "relay" (plain text, no AUTH, for
127.0.0.1) and "closing" (as relay, but it answers with 421 and closes, as a
server that ends its service does: Postfix RCPT TO, Exim the connection). Every port refuses an EHLO
name that is not fully qualified and mails above 20 MB (--size-limit); both
accept mail for any address of example.org and store it in a Maildir. Exim
offers SMTPUTF8, Postfix does not. Beside them "quietquit" forwards to the
relay port, but what the server says after the client's QUIT never reaches
the client, and the connection stays open until the client closes it.

Prints one line of JSON once the server listens: the ports, "ca" (the PEM file
of the authority that signed the server's certificate, for localhost and
127.0.0.1), "maildir" (its new/ holds the delivered mails) and "log" (the
server's log files). Or {"skip": "why"} when the server cannot run here. Runs
until its standard input closes, then stops the server and exits. Run it as
root with /usr/bin/python3.
"""

import argparse
import json
import os
import pwd
import grp
import shutil
import socket
import subprocess
import sys
import threading
import time

SIZE_LIMIT = 20 * 1000 * 1000
HERE = os.path.dirname(os.path.abspath(__file__))


def free_ports(count):
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def run(*command, env=None):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), result.stdout.decode("utf-8", "replace")))
    return result.stdout.decode("utf-8", "replace")


def make_certificates(folder):
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    p = lambda name: os.path.join(folder, name)
    run("openssl", "req", "-x509", *key, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
        "-subj", "/CN=liblogs interop CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    write(p("server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                           "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "req", *key, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))
    os.chmod(p("server.key"), 0o644)  # read by the servers' unprivileged users, in a private folder
    return p("ca.pem"), p("server.pem"), p("server.key")


def wait_listening(ports, seconds=20):
    deadline = time.monotonic() + seconds
    for port in ports:
        while True:
            # Bound, not connected: a probe connection would be logged.
            probe = socket.socket()
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                break
            finally:
                probe.close()
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
    return True


class Postfix:
    def __init__(self, folder, user, password):
        self.folder = folder
        self.user = user
        self.password = password
        self.dovecot = None

    @staticmethod
    def unavailable():
        for program in ("/usr/sbin/postfix", "/usr/sbin/dovecot"):
            if not os.access(program, os.X_OK):
                return "%s not installed (Debian packages postfix and dovecot-core)" % program
        for name in ("postfix", "dovenull", "dovecot"):
            try:
                pwd.getpwnam(name)
            except KeyError:
                return "no user %s (the packages postfix and dovecot-core make it)" % name
        return None

    def start(self, ports, ca, cert, key):
        f = self.folder
        submission, smtps, relay, closing = ports
        conf, queue, data, mail = (os.path.join(f, n) for n in ("postfix", "queue", "data", "mail"))
        for d in (conf, queue, data, mail, os.path.join(f, "dovecot")):
            os.makedirs(d, exist_ok=True)
        postfix = pwd.getpwnam("postfix")
        nobody = pwd.getpwnam("nobody")
        os.chown(data, postfix.pw_uid, postfix.pw_gid)
        os.chown(mail, nobody.pw_uid, nobody.pw_gid)
        self.maillog = os.path.join(f, "postfix.log")
        self.dovecotlog = os.path.join(f, "dovecot.log")
        auth_socket = os.path.join(queue, "private", "auth")
        write(os.path.join(conf, "main.cf"), f"""\
compatibility_level = 3.6
config_directory = {conf}
queue_directory = {queue}
data_directory = {data}
daemon_directory = /usr/lib/postfix/sbin
command_directory = /usr/sbin
shlib_directory = /usr/lib/postfix
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = mail.example.org
mydomain = example.org
myorigin = example.org
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file = {self.maillog}
maillog_file_prefixes = {f}
alias_maps =
alias_database =
biff = no
smtpd_banner = $myhostname ESMTP
message_size_limit = {self.size_limit}
smtputf8_enable = no
virtual_mailbox_domains = example.org
virtual_mailbox_base = {f}
virtual_mailbox_maps = static:mail/
virtual_uid_maps = static:{nobody.pw_uid}
virtual_gid_maps = static:{nobody.pw_gid}
virtual_minimum_uid = 1
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_non_fqdn_helo_hostname
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
smtpd_recipient_restrictions = reject_unauth_destination
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_security_level = may
smtpd_sasl_type = dovecot
smtpd_sasl_path = private/auth
""" + ("transport_maps = static:discard:\n" if self.discard else ""))
        write(os.path.join(conf, "master.cf"), f"""\
127.0.0.1:{relay} inet n - n - - smtpd
  -o smtpd_relay_restrictions=permit_mynetworks,reject
  -o smtpd_recipient_restrictions=permit_mynetworks,reject
127.0.0.1:{closing} inet n - n - - smtpd
  -o smtpd_relay_restrictions=permit_mynetworks,reject
  -o {{ smtpd_recipient_restrictions = check_client_access static:{{421 4.3.2 Service shutting down}} }}
127.0.0.1:{submission} inet n - n - - smtpd
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject
127.0.0.1:{smtps} inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
""")
        write(os.path.join(f, "users"), f"{self.user}:{{PLAIN}}{self.password}::::::\n")
        write(os.path.join(f, "dovecot.conf"), f"""\
protocols =
base_dir = {f}/dovecot/
instance_name = liblogs-interop
log_path = {self.dovecotlog}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_username_format = %u
default_login_user = dovenull
default_internal_user = dovecot
passdb {{
  driver = passwd-file
  args = {f}/users
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={f}
}}
service auth {{
  unix_listener {auth_socket} {{
    mode = 0660
    user = postfix
    group = postfix
  }}
}}
service anvil {{
  chroot =
}}
""")
        os.makedirs(os.path.join(queue, "private"), exist_ok=True)
        os.chown(os.path.join(queue, "private"), postfix.pw_uid, postfix.pw_gid)
        os.chmod(os.path.join(queue, "private"), 0o700)
        run("/usr/sbin/postfix", "-c", conf, "check")
        self.dovecot = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", os.path.join(f, "dovecot.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        run("/usr/sbin/postfix", "-c", conf, "start")
        self.conf = conf
        deadline = time.monotonic() + 20
        while not os.path.exists(auth_socket) and time.monotonic() < deadline:
            time.sleep(0.05)
        return {"maildir": mail, "log": [self.maillog, self.dovecotlog]}

    def stop(self):
        try:
            run("/usr/sbin/postfix", "-c", self.conf, "stop")
        except (RuntimeError, AttributeError):
            pass
        if self.dovecot:
            self.dovecot.terminate()
            try:
                self.dovecot.wait(10)
            except subprocess.TimeoutExpired:
                self.dovecot.kill()
                self.dovecot.wait()
        # postfix stop returns before the master has gone.
        try:
            with open(os.path.join(self.folder, "queue", "pid", "master.pid")) as f:
                master = int(f.read().strip())
        except (OSError, ValueError):
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.kill(master, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


class QuietQuit:
    """Forwards every connection to the server's relay port; once the client
    has sent QUIT, nothing of the server reaches it any more, and its
    connection stays open until it closes it itself."""

    def __init__(self, port, target):
        self.target = target
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        server = socket.create_connection(("127.0.0.1", self.target))
        quit_seen = threading.Event()

        def from_server():
            while True:
                data = server.recv(65536)
                if not data:
                    return  # the client's connection stays open
                if not quit_seen.is_set():
                    client.sendall(data)

        threading.Thread(target=from_server, daemon=True).start()
        sent = b""
        while True:
            data = client.recv(65536)
            if not data:
                break
            sent = (sent + data)[-4096:]
            # Set before QUIT goes on, so the answer to it is already held back.
            if sent.startswith(b"QUIT\r\n") or b"\r\nQUIT\r\n" in sent:
                quit_seen.set()
            server.sendall(data)
        client.close()
        server.close()

    def stop(self):
        self.listener.close()


def exim_root():
    # HERE is tests/support: build-deps/ is beside tests/.
    return os.environ.get("LIBLOGS_EXIM_ROOT") or os.path.join(os.path.dirname(os.path.dirname(HERE)), "build-deps",
                                                                "exim", "root")


class Exim:
    def __init__(self, folder, user, password):
        self.folder = folder
        self.user = user
        self.password = password
        self.process = None

    @staticmethod
    def unavailable():
        program = os.path.join(exim_root(), "usr", "sbin", "exim4")
        if not os.access(program, os.X_OK):
            return "no Exim in %s (scripts/fetch-exim.sh unpacks it)" % exim_root()
        if not shutil.which("unshare") or not Exim.namespaces_work():
            return "no mount namespace here (unshare --mount), which the unpacked Exim needs for its user"
        return None

    def env(self):
        root = exim_root()
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = ":".join(
            [os.path.join(root, "usr", "lib", "x86_64-linux-gnu"), os.path.join(root, "usr", "lib"),
             os.path.join(root, "lib", "x86_64-linux-gnu")] + ([env["LD_LIBRARY_PATH"]] if env.get("LD_LIBRARY_PATH") else []))
        return env

    def namespaced(self, *command):
        # Debian's Exim looks its user Debian-exim up by name, which only its
        # package (not installable beside Postfix) creates: in a mount
        # namespace of its own, Exim sees a user database that has it, as
        # nobody. The machine's own files stay as they are.
        files = []
        for name, line in (("passwd", "Debian-exim:x:%d:%d::/nonexistent:/usr/sbin/nologin\n"),
                           ("group", "Debian-exim:x:%d:\n")):
            copy = os.path.join(self.folder, name)
            if not os.path.exists(copy):
                nobody = pwd.getpwnam("nobody")
                with open("/etc/" + name) as source:
                    text = source.read()
                write(copy, text + (line % (nobody.pw_uid, nobody.pw_gid) if name == "passwd" else line % nobody.pw_gid))
            files.append(copy)
        script = 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", *files, *command]

    @staticmethod
    def namespaces_work():
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return result.returncode == 0

    def start(self, ports, ca, cert, key):
        f = self.folder
        submission, smtps, relay, closing = ports
        spool, mail, logs = (os.path.join(f, n) for n in ("spool", "mail", "exim-log"))
        for d in (spool, mail, logs):
            os.makedirs(d, exist_ok=True)
        nobody = pwd.getpwnam("nobody")
        nogroup = grp.getgrgid(nobody.pw_gid).gr_name
        for d in (spool, mail, logs):
            os.chown(d, nobody.pw_uid, nobody.pw_gid)
        self.logs = logs
        conf = os.path.join(f, "exim.conf")
        program = os.path.join(exim_root(), "usr", "sbin", "exim4")
        discard = "discard:\n  driver = redirect\n  data = :blackhole:\n" if self.discard else ""
        fqdn = r"\N^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$\N"
        write(conf, f"""\
primary_hostname = mail.example.org
exim_path = {program}
notifier_socket = {f}/exim.notifier
exim_user = nobody
exim_group = {nogroup}
spool_directory = {spool}
log_file_path = {logs}/%slog
pid_file_path = {f}/exim.pid
local_interfaces = 127.0.0.1
daemon_smtp_ports = {submission} : {smtps} : {relay} : {closing}
tls_on_connect_ports = {smtps}
tls_certificate = {cert}
tls_privatekey = {key}
tls_advertise_hosts = ${{if or{{{{eq{{$received_port}}{{{relay}}}}}{{eq{{$received_port}}{{{closing}}}}}}}{{}}{{*}}}}
auth_advertise_hosts = ${{if eq{{$tls_in_cipher}}{{}}{{}}{{*}}}}
message_size_limit = {self.size_limit}
# Delivered by queue runs started as root: with an alternate configuration
# the daemon's own processes lack the privilege to deliver.
queue_only = true
domainlist local_domains = example.org
never_users = root
host_lookup =
rfc1413_hosts =
smtp_accept_max = 50
acl_smtp_connect = acl_check_connect
acl_smtp_helo = acl_check_helo
acl_smtp_rcpt = acl_check_rcpt
acl_smtp_data = acl_check_data
keep_environment = LD_LIBRARY_PATH
log_selector = -queue_run

begin acl

# A defer of the connect ACL ends the session: 421 and the close (Exim keeps
# the connection after a 421 of a later ACL).
acl_check_connect:
  defer condition = ${{if eq{{$received_port}}{{{closing}}}}}
        message = 421 4.3.2 Service shutting down
  accept

acl_check_helo:
  deny message = Fully qualified host name required
       condition = ${{if match{{$sender_helo_name}}{{{fqdn}}}{{no}}{{yes}}}}
  accept

acl_check_rcpt:
  deny domains = !+local_domains
  accept condition = ${{if eq{{$received_port}}{{{relay}}}}}
  accept authenticated = *
  deny message = Authentication required

acl_check_data:
  accept

begin routers
{discard}
local:
  driver = accept
  domains = +local_domains
  transport = maildir

begin transports

maildir:
  driver = appendfile
  directory = {mail}
  maildir_format
  create_directory
  user = nobody
  group = {nogroup}
  mode = 0644

begin authenticators

plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = ${{if and{{{{eq{{$auth2}}{{{self.user}}}}}{{eq{{$auth3}}{{{self.password}}}}}}}}}
  server_set_id = $auth2

login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = Username:: : Password::
  server_condition = ${{if and{{{{eq{{$auth1}}{{{self.user}}}}}{{eq{{$auth2}}{{{self.password}}}}}}}}}
  server_set_id = $auth1
""")
        run(*self.namespaced(program, "-C", conf, "-bV"), env=self.env())
        self.process = subprocess.Popen(self.namespaced(program, "-C", conf, "-bdf"), env=self.env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.conf = conf
        self.running = True
        self.runner = threading.Thread(target=self.run_queue, daemon=True)
        self.runner.start()
        return {"maildir": mail, "log": [os.path.join(logs, "mainlog"), os.path.join(logs, "paniclog"),
                                          os.path.join(logs, "rejectlog")]}

    def run_queue(self):
        program = os.path.join(exim_root(), "usr", "sbin", "exim4")
        while self.running:
            subprocess.run(self.namespaced(program, "-C", self.conf, "-q"), env=self.env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.2)

    def stop(self):
        self.running = False
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=("postfix", "exim"))
    parser.add_argument("folder")
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--discard", action="store_true",
                        help="accept mail and throw it away (for measurements of large mails)")
    parser.add_argument("--size-limit", type=int, default=SIZE_LIMIT)
    args = parser.parse_args()
    kind, folder, user, password = args.kind, args.folder, args.user, args.password
    server_class = {"postfix": Postfix, "exim": Exim}[kind]
    why = None if os.geteuid() == 0 else "not root"
    why = why or server_class.unavailable()
    if why:
        print(json.dumps({"skip": why}), flush=True)
        return
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)  # the servers' own users reach their files here
    server = server_class(folder, user, password)
    server.discard = args.discard
    server.size_limit = args.size_limit
    try:
        ca, cert, key = make_certificates(folder)
        ports = free_ports(5)
        info = server.start(ports[:4], ca, cert, key)
        if not wait_listening(ports[:4]):
            raise RuntimeError("%s does not listen on %s" % (kind, ports))
        quiet = QuietQuit(ports[4], ports[2])
        info.update({"submission": ports[0], "smtps": ports[1], "relay": ports[2], "closing": ports[3],
                     "quietquit": ports[4], "ca": ca})
        print(json.dumps(info), flush=True)
        while sys.stdin.buffer.read(4096):
            pass
    except Exception as error:  # reported to the test, which fails with it
        print(json.dumps({"error": str(error)}), flush=True)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
