"""What the upstream-fault and soak campaigns share: a veyrun and a slapd started
on 127.0.0.1 on free ports, LDAP requests and answers on raw sockets, and the
web API's /debug/vars.

Users are user0..user(N-1) with the password passN: in veyrun's config backend
as cn=userN,ou=users,dc=example,dc=com, in slapd as
uid=userN,ou=people,dc=example,dc=com.
"""
import glob
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

from campaign import Reader, element, integer, message, write_section

BASE = "dc=example,dc=com"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE_BINARY = os.path.join(ROOT, "build/release/service/veyrun")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def taskset(cpus):
    return ["taskset", "-c", cpus] if cpus else []


# --- requests ------------------------------------------------------------------

def bind_request(msgid, dn, password):
    return message(msgid, element(0x60, integer(0x02, 3) + element(0x04, dn.encode()) +
                                  element(0x80, password.encode())))


def equality(attr, value):
    return element(0xA3, element(0x04, attr.encode()) + element(0x04, value.encode()))


def present(attr):
    return element(0x87, attr.encode())


def search_request(msgid, base, flt, attributes=(), scope=2):
    attrs = b"".join(element(0x04, a.encode()) for a in attributes)
    return message(msgid, element(0x63, element(0x04, base.encode()) + integer(0x0A, scope) +
                                  integer(0x0A, 0) + integer(0x02, 0) + integer(0x02, 0) +
                                  element(0x01, b"\x00") + flt + element(0x30, attrs)))


def unbind_request(msgid):
    return message(msgid, element(0x42, b""))


# --- answers -------------------------------------------------------------------

def split_tlv(data, at=0):
    """(tag, content, end) of the element at `at`."""
    tag, size, at = data[at], data[at + 1], at + 2
    if size & 0x80:
        n = size & 0x7F
        size, at = int.from_bytes(data[at:at + n], "big"), at + n
    return tag, data[at:at + size], at + size


def operation(msg):
    """(message id, operation tag, operation content) of one whole LDAPMessage."""
    _, body, _ = split_tlv(msg)
    _, msgid, end = split_tlv(body)
    tag, content, _ = split_tlv(body, end)
    return int.from_bytes(msgid, "big"), tag, content


def result_code(content):
    _, code, _ = split_tlv(content)
    return int.from_bytes(code, "big")


class Client:
    """One LDAP connection; every call returns a result code, or None when the
    connection ended or timed out first."""
    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader, self.msgid, self.notice = Reader(self.sock), 0, False

    def next_id(self):
        self.msgid += 1
        return self.msgid

    def answer(self):
        """The next message; None once the connection ended, the Notice of
        Disconnection included (then `notice` is True)."""
        try:
            msg = self.reader.message()
        except OSError:
            return None
        if msg is not None and operation(msg)[:2] == (0, 0x78):
            self.notice = True
            return None
        return msg

    def bind(self, dn, password):
        try:
            self.sock.sendall(bind_request(self.next_id(), dn, password))
        except OSError:
            return None
        msg = self.answer()
        return None if msg is None else result_code(operation(msg)[2])

    def search(self, base, flt, attributes=()):
        """(result code or None, entries received)."""
        try:
            self.sock.sendall(search_request(self.next_id(), base, flt, attributes))
        except OSError:
            return None, 0
        entries = 0
        while True:
            msg = self.answer()
            if msg is None:
                return None, entries
            _, tag, content = operation(msg)
            if tag == 0x64:
                entries += 1
            elif tag == 0x65:
                return result_code(content), entries

    def unbind(self):
        try:
            self.sock.sendall(unbind_request(self.next_id()))
        except OSError:
            pass

    def close(self):
        self.sock.close()


# --- processes -----------------------------------------------------------------

def process_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def process_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def stop_process(proc, timeout=10):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def users_toml(n):
    out = ['[[Groups]]\nName = "users"\nUnixID = 19999\n']
    for i in range(n):
        digest = hashlib.sha256(f"pass{i}".encode()).hexdigest()
        out.append(f'[[Users]]\nName = "user{i}"\nUnixID = {10000 + i}\nPrimaryGroup = 19999\n'
                   f'PassSHA256 = "{digest}"\n')
    return "".join(out)


class Veyrun:
    """The release binary with the web API on; `backend` is the [Backend] table's body."""
    def __init__(self, backend, extra_toml="", binary=RELEASE_BINARY, cpus=None):
        self.dir = tempfile.mkdtemp(prefix="veyrun-rig.")
        self.port, self.api_port = free_port(), free_port()
        config = (f'[Frontend]\nListen = "127.0.0.1:{self.port}"\nTLS = false\n'
                  f'[API]\nEnabled = true\nTLS = false\nListen = "127.0.0.1:{self.api_port}"\n'
                  f'[Backend]\n{backend}{extra_toml}')
        path = os.path.join(self.dir, "veyrun.toml")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(config)
        self.log_path = os.path.join(self.dir, "stderr")
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen(taskset(cpus) + [binary, "-c", path],
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        self.pid = self.proc.pid
        if not (wait_port(self.port, 30) and wait_port(self.api_port, 5)):
            self.log.seek(0)
            text = self.log.read()[-2000:]
            self.stop()
            raise RuntimeError("veyrun did not start listening: " + text)

    def vars(self, timeout=5):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.api_port}/debug/vars", timeout=timeout) as r:
            return json.load(r)

    def page(self, timeout=5):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.api_port}/", timeout=timeout) as r:
            return r.status, len(r.read())

    def servers(self):
        """The monitor's view: a list of {Scheme, Hostname, Port, Status, Ping}."""
        doc = self.vars().get("proxy_backend", {}).get("servers", "[]")
        return json.loads(doc) if isinstance(doc, str) else doc

    def stop(self):
        stop_process(self.proc)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def make_certificate(directory):
    key, cert = os.path.join(directory, "server.key"), os.path.join(directory, "server.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-days", "2", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def people_ldif(n, description_octets=0):
    out = [f"dn: {BASE}\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n",
           f"dn: ou=people,{BASE}\nobjectClass: organizationalUnit\nou: people\n",
           f"dn: ou=groups,{BASE}\nobjectClass: organizationalUnit\nou: groups\n"]
    filler = "x" * description_octets
    for i in range(n):
        entry = (f"dn: uid=user{i},ou=people,{BASE}\nobjectClass: account\nobjectClass: posixAccount\n"
                 f"uid: user{i}\ncn: user{i}\nuidNumber: {10000 + i}\ngidNumber: 19999\n"
                 f"homeDirectory: /home/user{i}\nloginShell: /bin/bash\nuserPassword: pass{i}\n")
        if filler:
            entry += f"description: {filler}\n"
        out.append(entry)
    out.append(f"dn: cn=users,ou=groups,{BASE}\nobjectClass: posixGroup\ncn: users\ngidNumber: 19999\n" +
               "".join(f"memberUid: user{i}\n" for i in range(n)))
    return "\n".join(out)


def unpacked_tree():
    """The unpacked packages slapd runs from (scripts/unpacked-clients.sh), never installed."""
    out = subprocess.run([os.path.join(ROOT, "scripts/unpacked-clients.sh"),
                          os.path.join(ROOT, "build/release/client-packages")],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return out.splitlines()[0]


class Slapd:
    """OpenLDAP's slapd (mdb) with `users` people, on ldap:// and ldaps:// (self-signed)."""
    def __init__(self, users, description_octets=0, cpus=None):
        tree = self.tree = unpacked_tree()
        self.env = dict(os.environ, LD_LIBRARY_PATH=":".join(glob.glob(f"{tree}/usr/lib/*-linux-*")))
        self.dir = tempfile.mkdtemp(prefix="slapd-rig.")
        self.cpus = cpus
        os.makedirs(os.path.join(self.dir, "db"))
        cert, key = make_certificate(self.dir)
        self.conf = os.path.join(self.dir, "slapd.conf")
        with open(self.conf, "w") as f:
            f.write(f"include {tree}/etc/ldap/schema/core.schema\ninclude {tree}/etc/ldap/schema/cosine.schema\n"
                    f"include {tree}/etc/ldap/schema/nis.schema\n"
                    f"pidfile {self.dir}/slapd.pid\nloglevel 0\nmodulepath {tree}/usr/lib/ldap\n"
                    f"moduleload back_mdb\nsizelimit unlimited\nTLSCertificateFile {cert}\n"
                    f"TLSCertificateKeyFile {key}\ndatabase mdb\nmaxsize 1073741824\n"
                    f'suffix "{BASE}"\ndirectory {self.dir}/db\nindex objectClass eq\n'
                    "index uid,cn,memberUid eq\n"
                    "access to attrs=userPassword by anonymous auth by self read by * none\n"
                    "access to * by * read\n")
        ldif = os.path.join(self.dir, "data.ldif")
        with open(ldif, "w") as f:
            f.write(people_ldif(users, description_octets))
        subprocess.run([f"{tree}/usr/sbin/slapadd", "-q", "-f", self.conf, "-l", ldif], check=True,
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port, self.tls_port = free_port(), free_port()
        self.proc, self.frozen = None, False
        self.start()

    def start(self):
        """Starts (or restarts) it on the same ports."""
        urls = f"ldap://127.0.0.1:{self.port}/ ldaps://127.0.0.1:{self.tls_port}/"
        for _ in range(50):
            self.proc = subprocess.Popen(taskset(self.cpus) + [f"{self.tree}/usr/sbin/slapd", "-d", "0", "-f",
                                                                self.conf, "-h", urls],
                                         env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_port(self.port, 10) and wait_port(self.tls_port, 5):
                return
            stop_process(self.proc)  # the port of a killed slapd may linger a moment
            time.sleep(0.1)
        raise RuntimeError("slapd did not start")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.frozen = False

    def freeze(self):
        """SIGSTOP: the kernel still accepts its connections; it answers nothing."""
        self.proc.send_signal(signal.SIGSTOP)
        self.frozen = True

    def thaw(self):
        if self.frozen:
            self.proc.send_signal(signal.SIGCONT)
            self.frozen = False

    def written_octets(self):
        """Octets slapd has written so far (its sockets included)."""
        with open(f"/proc/{self.proc.pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc:
            self.thaw()
            stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def dn(i):
        return f"uid=user{i},ou=people,{BASE}"
