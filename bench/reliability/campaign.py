#!/usr/bin/env python3
"""Amplification and connection-abuse campaigns against a veyrun on 127.0.0.1.

Each scenario runs while a normal client keeps binding and searching on a
connection of its own; its latency, the server's RSS (peak and after the
scenario's connections have closed) and its open descriptors are reported.
Every load is bounded in count and time. The figures go to docs/reliability.md
(the section between the campaign markers is rewritten).

Usage: bench/reliability/campaign.py [--binary PATH] [--out PATH] [--quick]
"""
import argparse
import hashlib
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BASE = "dc=example,dc=com"
ALICE = "cn=alice,ou=staff," + BASE
PASSWORD = "wonderland"


# --- BER, just enough for binds and searches -------------------------------

def length(n):
    if n < 0x80:
        return bytes([n])
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def element(tag, content):
    return bytes([tag]) + length(len(content)) + content


def integer(tag, value):
    return element(tag, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big"))


def message(msgid, op):
    return element(0x30, integer(0x02, msgid) + op)


def bind(msgid, dn, password):
    return message(msgid, element(0x60, integer(0x02, 3) + element(0x04, dn.encode()) +
                                  element(0x80, password.encode())))


def search(msgid, filter_uid):
    flt = element(0xA3, element(0x04, b"uid") + element(0x04, filter_uid.encode()))
    return message(msgid, element(0x63, element(0x04, BASE.encode()) + integer(0x0A, 2) + integer(0x0A, 0) +
                                  integer(0x02, 0) + integer(0x02, 0) + element(0x01, b"\x00") + flt +
                                  element(0x30, b"")))


def empty_elements_search(total):
    """A search whose attribute list is empty OCTET STRINGs, `total` octets in all."""
    head = (element(0x04, BASE.encode()) + integer(0x0A, 2) + integer(0x0A, 0) + integer(0x02, 0) +
            integer(0x02, 0) + element(0x01, b"\x00") + element(0xA3, element(0x04, b"uid") + element(0x04, b"x")))
    count = (total - len(head) - 16) // 2
    return message(9, element(0x63, head + element(0x30, b"\x04\x00" * count)))


class Reader:
    """Whole BER elements from a socket; octets past an element are kept for the next."""
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def message(self):
        """One whole element, or None when the peer closed."""
        if not self.need(2):
            return None
        header, size = 2, self.buf[1]
        if size & 0x80:
            header += size & 0x7F
            if not self.need(header):
                return None
            size = int.from_bytes(self.buf[2:header], "big")
        if not self.need(header + size):
            return None
        out, self.buf = self.buf[:header + size], self.buf[header + size:]
        return out


def read_message(sock):
    return Reader(sock).message()


# --- the server under test ---------------------------------------------------

class Server:
    def __init__(self, binary, extra=""):
        self.dir = tempfile.TemporaryDirectory()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        digest = hashlib.sha256(PASSWORD.encode()).hexdigest()
        config = (f'[Frontend]\nListen = "127.0.0.1:{self.port}"\nTLS = false\n{extra}'
                  f'[Backend]\nDatastore = "config"\nBaseDN = "{BASE}"\n'
                  f'[[Users]]\nName = "alice"\nUnixID = 5001\nPrimaryGroup = 5501\nPassSHA256 = "{digest}"\n'
                  f'[[Groups]]\nName = "staff"\nUnixID = 5501\n')
        path = os.path.join(self.dir.name, "veyrun.toml")
        # The server refuses a file of password digests that others may read.
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(config)
        self.log = open(os.path.join(self.dir.name, "stderr"), "w+")
        self.proc = subprocess.Popen([binary, "-c", path], stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("veyrun did not start listening")

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()
        self.dir.cleanup()


class Sampler(threading.Thread):
    """Peak RSS every 20 ms."""
    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.peak, self.stopping = server, 0.0, threading.Event()

    def run(self):
        while not self.stopping.is_set():
            self.peak = max(self.peak, self.server.rss_mib())
            time.sleep(0.02)


class NormalClient(threading.Thread):
    """Binds and searches in a loop on one connection (a new one if it is closed)."""
    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.latencies, self.failures = port, [], 0
        self.stopping = threading.Event()
        self.sock = self.connect()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = Reader(s)
        return s

    def run(self):
        msgid = 1
        while not self.stopping.is_set():
            start = time.perf_counter()
            try:
                self.sock.sendall(bind(msgid, ALICE, PASSWORD) + search(msgid + 1, "alice"))
                replies = [self.reader.message() for _ in range(3)]
                if any(r is None for r in replies):
                    raise OSError("closed")
                self.latencies.append(time.perf_counter() - start)
            except OSError:
                self.failures += 1
                time.sleep(0.05)
                try:
                    self.sock = self.connect()
                except OSError:
                    pass
            msgid += 2
            time.sleep(0.01)

    def summary(self):
        self.stopping.set()
        self.join(10)
        lat = sorted(self.latencies) or [float("nan")]
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        return {"n": len(self.latencies), "p50": statistics.median(lat) * 1000, "p99": p99 * 1000,
                "max": lat[-1] * 1000, "failures": self.failures}


def open_many(port, n, timeout=5):
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            socks.append(s)
        except OSError:
            break
    return socks


def closed_by_server(sock, wait):
    sock.settimeout(wait)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def op_tag(msg):
    """The operation's tag of a whole message: past the envelope's header and the message ID."""
    def skip_header(i):
        n = msg[i + 1]
        return i + 2 + (n & 0x7F if n & 0x80 else 0)
    start = skip_header(0)
    op = skip_header(start) + msg[start + 1]
    return msg[op] if op < len(msg) else None


def answered_or_closed(sock, wait):
    """After a search: "answered" once its Search Result Done (op 0x65) arrives,
    "closed" when the server closes first, "neither" after `wait` seconds."""
    sock.settimeout(wait)
    reader = Reader(sock)
    try:
        while True:
            m = reader.message()
            if m is None:
                return "closed"
            if op_tag(m) == 0x65:
                return "answered"
    except socket.timeout:
        return "neither"
    except OSError:
        return "closed"


# --- scenarios -----------------------------------------------------------------

def amplification(binary, connections, bound, payload):
    server = Server(binary)
    try:
        base = server.rss_mib()
        sampler, normal = Sampler(server), NormalClient(server.port)
        sampler.start(), normal.start()
        time.sleep(0.5)
        socks = open_many(server.port, connections)
        if bound:
            for s in socks:
                s.sendall(bind(1, ALICE, PASSWORD))
                read_message(s)
        def send(s):
            try:
                s.sendall(payload)
            except OSError:
                pass  # refused from its header: closed before it was all sent
        senders = [threading.Thread(target=send, args=(s,)) for s in socks]
        for t in senders:
            t.start()
        for t in senders:
            t.join(30)
        outcomes = [answered_or_closed(s, 20) for s in socks]
        for s in socks:
            s.close()
        time.sleep(1.5)
        after = server.rss_mib()
        sampler.stopping.set()
        return {"connections": connections, "bound": bound, "base": base, "peak": sampler.peak, "after": after,
                "ratio": (sampler.peak - base) * 1024 * 1024 / (connections * len(payload)),
                "answered": outcomes.count("answered"), "closed": outcomes.count("closed"),
                "normal": normal.summary()}
    finally:
        server.stop()


def idle(binary, count, hold):
    server = Server(binary)
    try:
        base = server.rss_mib()
        normal = NormalClient(server.port)
        normal.start()
        socks = open_many(server.port, count)
        time.sleep(hold)
        rss, fds = server.rss_mib(), server.descriptors()
        for s in socks:
            s.close()
        return {"opened": len(socks), "base": base, "rss": rss, "fds": fds, "normal": normal.summary()}
    finally:
        server.stop()


def slowloris(binary, count, duration):
    server = Server(binary)
    try:
        normal = NormalClient(server.port)
        normal.start()
        socks = open_many(server.port, count)
        octets = bind(1, ALICE, PASSWORD)
        open_ = set(range(len(socks)))
        closed_at = {}
        start = time.time()
        step = 0
        while time.time() - start < duration and open_:
            for i in list(open_):
                try:
                    socks[i].send(octets[step % (len(octets) - 1):step % (len(octets) - 1) + 1])
                except OSError:
                    open_.discard(i)
                    closed_at[i] = time.time() - start
            step += 1
            time.sleep(1)
        for i in list(open_):
            if closed_by_server(socks[i], 0.01):
                open_.discard(i)
                closed_at[i] = time.time() - start
        for s in socks:
            s.close()
        times = sorted(closed_at.values()) or [float("nan")]
        return {"opened": len(socks), "closed": len(closed_at), "first": times[0], "last": times[-1],
                "normal": normal.summary()}
    finally:
        server.stop()


def churn(binary, rate, duration, threads=4):
    server = Server(binary)
    try:
        base = server.rss_mib()
        normal = NormalClient(server.port)
        normal.start()
        done, errors = [0] * threads, [0] * threads
        stop_at = time.time() + duration
        def worker(k):
            per_thread = rate / threads
            start = time.time()
            while time.time() < stop_at:
                try:
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=2)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    s.close()
                    done[k] += 1
                except OSError:
                    errors[k] += 1
                ahead = done[k] / per_thread - (time.time() - start)
                if ahead > 0:
                    time.sleep(ahead)
        ts = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        time.sleep(1.5)
        return {"connects": sum(done), "rate": sum(done) / duration, "errors": sum(errors), "base": base,
                "after": server.rss_mib(), "fds": server.descriptors(), "normal": normal.summary()}
    finally:
        server.stop()


def over_the_cap(binary, cap, extra):
    server = Server(binary, f"MaxConnections = {cap}\n")
    try:
        normal = NormalClient(server.port)
        normal.start()
        time.sleep(0.2)
        socks = open_many(server.port, cap - 1 + extra)
        served = refused = 0
        for s in socks:
            try:
                s.settimeout(5)
                s.sendall(bind(1, ALICE, PASSWORD))
                if read_message(s) is None:
                    refused += 1
                else:
                    served += 1
            except OSError:
                refused += 1
        log = open(server.log.name).read()
        for s in socks:
            s.close()
        return {"cap": cap, "opened": len(socks), "served": served, "refused": refused,
                "log_lines": log.count("connection limit reached"), "normal": normal.summary()}
    finally:
        server.stop()


# --- report ----------------------------------------------------------------

def normal_cells(n):
    return f"{n['p50']:.2f} | {n['p99']:.2f} | {n['max']:.1f} | {n['failures']}"


def report(results, quick):
    out = ["<!-- campaign: written by bench/reliability/campaign.py -->",
           f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {os.cpu_count()} cores"
           f"{' (quick run)' if quick else ''}, release build, veyrun alone on 127.0.0.1. "
           "The normal client binds and searches on its own connection throughout; its latency is per bind "
           "and search pair, in ms.", "",
           "### Amplification: the 4 MiB message of empty elements", "",
           "Peak per octet: the growth of RSS at its peak over the octets sent. Before a bind the message is "
           "refused from its length octets; after one, it is read in place and the search answered, its "
           "attribute list kept with each name once.", "",
           "| connections | bound | RSS at start MiB | peak MiB | peak per octet | after close MiB | "
           "answered | closed by server | normal p50 | p99 | max | failures |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results["amplification"]:
        out.append(f"| {r['connections']} | {'yes' if r['bound'] else 'no'} | {r['base']:.1f} | {r['peak']:.1f} | "
                   f"{r['ratio']:.1f} | {r['after']:.1f} | {r['answered']} | {r['closed']} | "
                   f"{normal_cells(r['normal'])} |")
    i, s, c, m = results["idle"], results["slowloris"], results["churn"], results["cap"]
    out += ["", "### Connection abuse", "",
            "| scenario | figures | normal p50 | p99 | max | failures |", "|---|---|---|---|---|---|",
            f"| {i['opened']} idle connections | RSS {i['base']:.1f} → {i['rss']:.1f} MiB, {i['fds']} descriptors | "
            f"{normal_cells(i['normal'])} |",
            f"| {s['opened']} slow-loris (a bind at 1 octet/s) | {s['closed']} closed by the server, "
            f"from {s['first']:.1f} s to {s['last']:.1f} s | {normal_cells(s['normal'])} |",
            f"| churn, {c['rate']:.0f} connects/s ({c['connects']} in all) | {c['errors']} failed; RSS "
            f"{c['base']:.1f} → {c['after']:.1f} MiB after, {c['fds']} descriptors | {normal_cells(c['normal'])} |",
            f"| MaxConnections {m['cap']} + {m['opened'] - m['cap'] + 1} | {m['served']} served, {m['refused']} "
            f"closed at once, {m['log_lines']} log line(s) | {normal_cells(m['normal'])} |",
            "<!-- end of campaign -->"]
    return "\n".join(out) + "\n"


def write_section(path, start, end, section):
    """Replaces the text from the `start` marker to the `end` marker (or appends it)."""
    text = open(path).read() if os.path.exists(path) else ""
    if start in text and end in text:
        text = text[:text.index(start)] + section + text[text.index(end) + len(end) + 1:]
    else:
        text += ("\n" if text else "") + section
    with open(path, "w") as f:
        f.write(text)


def write_report(path, section):
    write_section(path, "<!-- campaign:", "<!-- end of campaign -->", section)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(root, "build/release/service/veyrun"))
    ap.add_argument("--out", default=os.path.join(root, "docs/reliability.md"))
    ap.add_argument("--quick", action="store_true", help="smaller counts and shorter runs")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    q = args.quick
    big = empty_elements_search(4 * 1024 * 1024)
    results = {"amplification": []}
    for bound in (False, True):
        for n in (1, 4, 16):
            print(f"amplification: {n} connections, bound={bound}", file=sys.stderr)
            results["amplification"].append(amplification(args.binary, n, bound, big))
    print("idle", file=sys.stderr)
    results["idle"] = idle(args.binary, 1000 if q else 10000, 3 if q else 10)
    print("slow-loris", file=sys.stderr)
    results["slowloris"] = slowloris(args.binary, 200 if q else 2000, 35)
    print("churn", file=sys.stderr)
    results["churn"] = churn(args.binary, 5000, 5 if q else 30)
    print("over the cap", file=sys.stderr)
    results["cap"] = over_the_cap(args.binary, 1000, 100)
    section = report(results, q)
    write_report(args.out, section)
    print(section)


if __name__ == "__main__":
    main()
