#!/usr/bin/env python3
"""Upstream flaps: veyrun's proxy backend in front of two slapds on 127.0.0.1
that are killed and restarted, frozen with SIGSTOP and thawed, or both taken
down at once, while clients keep binding and searching.

Half the clients bind as their own user and search their own entry asking for
userPassword, which slapd shows to the user itself only: an entry without it
is an answer given anonymously to a client the proxy calls bound. The other
half search without binding. Every answer is classed:
  ok            bind 0; search 0 with the one entry (and userPassword if bound)
  unavailable   52, the code of an upstream that is not there
  notice        52 followed by the Notice of Disconnection (the client
                connects and binds again)
  wrong         anything else: another code (49 for the right password, 1,
                200), a search 0 with no entry or an anonymous view of it
  unanswered    the connection ended without the notice, or no answer came
                within twice the operation time-out
A request that starts while both upstreams are down must be answered 52 within
the operation time-out. The proxy process is watched for exits, /healthz is
sampled twice a second.

The table goes to docs/reliability.md, between the upstream-flap markers.

Usage: bench/reliability/upstream_flap.py [--quick] [--seconds N] [--out PATH] [--cpus LIST]
"""
import argparse
import os
import socket
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import (BASE, ROOT, Slapd, Veyrun, bind_request, equality, operation, result_code,  # noqa: E402
                 search_request, write_section)
from campaign import Reader  # noqa: E402

CONNECT_TIMEOUT = 2
OPERATION_TIMEOUT = 3
USERS = 50
CLIENTS = 4
MARGIN = 0.5  # scheduling on a loaded machine, on top of the operation time-out
# A session's operation times out, then the measurement's binds do, one server after the other.
HEALTH_DELAY = OPERATION_TIMEOUT + CONNECT_TIMEOUT * 2 + 1
NOTICE_OID = b"1.3.6.1.4.1.1466.20036"
TAG_ENTRY, TAG_DONE, TAG_BIND_RESPONSE, TAG_EXTENDED = 0x64, 0x65, 0x61, 0x78


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {k: 0 for k in ("requests", "ok", "unavailable", "notice", "wrong", "unanswered",
                                      "outage", "outage_52", "outage_late")}
        self.outage_worst = 0.0
        self.wrong_examples = []

    def add(self, kind, took, in_outage, detail=""):
        with self.lock:
            self.counts["requests"] += 1
            self.counts[kind] += 1
            if kind == "wrong" and len(self.wrong_examples) < 5:
                self.wrong_examples.append(detail)
            if in_outage:
                self.counts["outage"] += 1
                if kind in ("unavailable", "notice"):
                    self.counts["outage_52"] += 1
                if took > OPERATION_TIMEOUT + MARGIN:
                    self.counts["outage_late"] += 1
                self.outage_worst = max(self.outage_worst, took)


class Outages:
    """When both upstreams were down: [start, end) intervals in monotonic time."""
    def __init__(self):
        self.lock, self.spans, self.since = threading.Lock(), [], None

    def begin(self):
        with self.lock:
            self.since = time.monotonic()

    def end(self):
        with self.lock:
            self.spans.append((self.since, time.monotonic()))
            self.since = None

    def covers(self, t):
        with self.lock:
            if self.since is not None and t >= self.since:
                return True
            return any(a <= t < b for a, b in self.spans)


class Session:
    """One client connection; each call returns (kind, detail)."""
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=OPERATION_TIMEOUT * 2)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader, self.msgid = Reader(self.sock), 0
        self.answered = None  # when the last request's final answer arrived

    def close(self):
        self.sock.close()

    def next_message(self):
        try:
            msg = self.reader.message()
        except OSError:
            return None
        self.answered = time.monotonic()
        return msg

    def notice_follows(self):
        """After a 52: whether the Notice of Disconnection follows (the connection then ends)."""
        self.sock.settimeout(0.2)  # written with the answer, in the same write
        answered = self.answered
        try:
            msg = self.next_message()
            self.answered = answered
        finally:
            self.sock.settimeout(OPERATION_TIMEOUT * 2)
        if msg is None:
            return False
        msgid, tag, content = operation(msg)
        return msgid == 0 and tag == TAG_EXTENDED and NOTICE_OID in content and result_code(content) == 52

    def send(self, request):
        try:
            self.sock.sendall(request)
            return True
        except OSError:
            return False

    def bind(self, i):
        self.msgid += 1
        if not self.send(bind_request(self.msgid, Slapd.dn(i), f"pass{i}")):
            return "unanswered", "send failed"
        msg = self.next_message()
        if msg is None:
            return "unanswered", "bind: closed"
        msgid, tag, content = operation(msg)
        code = result_code(content)
        if msgid == self.msgid and tag == TAG_BIND_RESPONSE and code == 0:
            return "ok", ""
        if msgid == self.msgid and code == 52:
            return ("notice" if self.notice_follows() else "unavailable"), ""
        return "wrong", f"bind: message {msgid} tag {tag:#x} code {code}"

    def search(self, i, bound):
        self.msgid += 1
        attributes = ["userPassword"] if bound else ["uid"]
        if not self.send(search_request(self.msgid, BASE, equality("uid", f"user{i}"), attributes)):
            return "unanswered", "send failed"
        entries, private = 0, 0
        while True:
            msg = self.next_message()
            if msg is None:
                return "unanswered", "search: closed"
            msgid, tag, content = operation(msg)
            if msgid != self.msgid:
                return "wrong", f"search: message {msgid} tag {tag:#x}"
            if tag == TAG_ENTRY:
                entries += 1
                private += b"userPassword" in content
            elif tag == TAG_DONE:
                code = result_code(content)
                if code == 0 and entries == 1 and (private == 1 or not bound):
                    return "ok", ""
                if code == 52 and entries == 0:
                    return ("notice" if self.notice_follows() else "unavailable"), ""
                return "wrong", f"search: code {code}, {entries} entries, {private} with userPassword"


def client_loop(port, index, stop, tally, outages):
    """Binds (even indexes) or not, then searches until `stop`; a new connection
    after a notice, an end or a failed bind."""
    bound = index % 2 == 0
    user = index + 1

    def timed(session, op):
        started = time.monotonic()
        session.answered = None
        try:
            kind, detail = op()
        except socket.timeout:
            kind, detail = "unanswered", "no answer in time"
        took = (session.answered or time.monotonic()) - started
        tally.add(kind, took, outages.covers(started), detail)
        if kind == "unavailable":
            time.sleep(0.01)  # no tight loop against a proxy that answers at once
        return kind

    while not stop.is_set():
        try:
            session = Session(port)
        except OSError:
            tally.add("unanswered", 0.0, False, "connect failed")
            time.sleep(0.1)
            continue
        try:
            # A failed bind leaves the connection anonymous: start over.
            if bound and timed(session, lambda: session.bind(user)) != "ok":
                continue
            while not stop.is_set():
                if timed(session, lambda: session.search(user, bound)) in ("notice", "unanswered"):
                    break
        finally:
            session.close()


def healthz(api_port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{api_port}/healthz", timeout=2) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


# --- the faults ----------------------------------------------------------------

def take_down(slapds, how):
    for s in slapds:
        s.kill() if how == "kill" else s.freeze()


def bring_back(slapds, how):
    for s in slapds:
        s.start() if how == "kill" else s.thaw()


def sessions_on(port):
    """Established connections to 127.0.0.1:port, from /proc/net/tcp."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f if line.split()[1:2] == [local] and line.split()[3] == "01")


def one_at_a_time(how):
    """The one that holds the sessions, so that each cycle costs them theirs."""
    def cycle(k, upstreams):
        return [max(upstreams, key=lambda u: sessions_on(u.port))], how
    return cycle


def both_at_once(k, upstreams):
    return list(upstreams), ("kill" if k % 2 == 0 else "freeze")


SCENARIOS = [
    ("killed (SIGKILL) and restarted, one at a time", one_at_a_time("kill")),
    ("frozen (SIGSTOP) and thawed, one at a time", one_at_a_time("freeze")),
    ("both down at once: killed, then frozen, in turn", both_at_once),
]


def run_scenario(name, cycle, seconds, down, up, cpus):
    upstreams = [Slapd(USERS, cpus=cpus), Slapd(USERS, cpus=cpus)]
    servers = ", ".join(f'"ldap://127.0.0.1:{s.port}"' for s in upstreams)
    backend = (f'Datastore = "ldap"\nServers = [{servers}]\n'
               f'ConnectTimeout = {CONNECT_TIMEOUT}\nOperationTimeout = {OPERATION_TIMEOUT}\n')
    proxy = Veyrun(backend, cpus=cpus)
    tally, outages, stop = Tally(), Outages(), threading.Event()
    health = {"health_samples": 0, "outage_503": 0}
    threads = [threading.Thread(target=client_loop, args=(proxy.port, i, stop, tally, outages), daemon=True)
               for i in range(CLIENTS)]

    def sample_health():
        while not stop.is_set():
            now = time.monotonic()
            status = healthz(proxy.api_port)
            # Past the time the monitor needs to see a frozen pair go.
            if outages.covers(now) and outages.covers(now - HEALTH_DELAY):
                health["health_samples"] += 1
                health["outage_503"] += status == 503
            time.sleep(0.5)
    threads.append(threading.Thread(target=sample_health, daemon=True))
    for t in threads:
        t.start()
    exits, cycles = 0, 0
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() + down + up <= deadline + 0.01 and exits == 0:
            targets, how = cycle(cycles, upstreams)
            take_down(targets, how)
            if len(targets) == len(upstreams):
                outages.begin()
            time.sleep(down)
            if len(targets) == len(upstreams):
                outages.end()
            bring_back(targets, how)
            time.sleep(up)
            cycles += 1
            exits += proxy.proc.poll() is not None
    finally:
        stop.set()
        for t in threads:
            t.join(OPERATION_TIMEOUT * 3)
        exits += proxy.proc.poll() is not None
        proxy.stop()
        for s in upstreams:
            s.stop()
    c = tally.counts
    return {"scenario": name, "cycles": cycles, "exits": exits, **c, "outage_worst": tally.outage_worst,
            "examples": tally.wrong_examples, **health}


def report(rows, started, seconds, down, up):
    out = ["<!-- upstream flap: written by bench/reliability/upstream_flap.py -->",
           "### Upstream flaps (proxy backend)",
           "",
           f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))} by "
           f"`bench/reliability/upstream_flap.py`, release build, {seconds} s per scenario, "
           f"`ConnectTimeout = {CONNECT_TIMEOUT}`, `OperationTimeout = {OPERATION_TIMEOUT}`. A veyrun proxy "
           f"in front of two slapds; {CLIENTS} clients on connections of their own, half bound as their own "
           "user (searching their entry with userPassword, which slapd shows to the user alone), half "
           f"anonymous. Each cycle takes the upstream(s) down for {down} s, then leaves them up for {up} s. "
           "\"Unavailable\" is 52; \"notice\" is 52 followed by the Notice of Disconnection, after which the "
           "client connects and binds again. \"Wrong\" is any other answer (another code, a missing entry, an "
           "entry seen anonymously by a bound client); \"unanswered\" a connection that ended without the "
           f"notice or no answer within {OPERATION_TIMEOUT * 2} s. \"Total outage\" counts the requests begun "
           "while both upstreams were down: answered 52, and those slower than the operation time-out "
           f"(+{MARGIN} s of scheduling margin); /healthz is sampled twice a second from "
           f"{HEALTH_DELAY} s into a total outage on (the monitor's time to see a frozen pair go).",
           "",
           "| scenario | cycles | requests | ok | unavailable (52) | notice | wrong | unanswered | "
           "process exits | total outage: requests | answered 52 | slower than the time-out | slowest | "
           "/healthz 503 in outage |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        outage = r["outage"] > 0
        out.append(
            f"| {r['scenario']} | {r['cycles']} | {r['requests']:,} | {r['ok']:,} | {r['unavailable']:,} | "
            f"{r['notice']:,} | {r['wrong']} | {r['unanswered']} | {r['exits']} | "
            f"{r['outage']:,} | {r['outage_52']:,} | {r['outage_late']} | "
            + (f"{r['outage_worst']:.2f} s" if outage else "n/a") + " | "
            + (f"{r['outage_503']}/{r['health_samples']}" if r["health_samples"] else "n/a") + " |")
    out.append("<!-- end of upstream flap -->")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="20 s per scenario instead of 120 s, to try it")
    ap.add_argument("--seconds", type=int, help="seconds per scenario")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs/reliability.md"))
    ap.add_argument("--cpus", default="0-3", help="cpus for veyrun and the slapds")
    args = ap.parse_args()
    seconds = args.seconds or (20 if args.quick else 120)
    down, up = (10, 10) if args.quick else (15, 10)
    started = time.time()
    rows = []
    for name, cycle in SCENARIOS:
        row = run_scenario(name, cycle, seconds, down, up, args.cpus)
        print(row, file=sys.stderr)
        rows.append(row)
    section = report(rows, started, seconds, down, up)
    if not args.quick:
        write_section(args.out, "<!-- upstream flap:", "<!-- end of upstream flap -->", section)
    print(section)


if __name__ == "__main__":
    main()
