#!/usr/bin/env python3
"""Faulty upstreams: veyrun's proxy backend in front of two upstreams, a healthy
slapd and a faulty one, on 127.0.0.1.

The faulty upstream is a slapd that is killed (mid-search, or killed and
restarted) or a relay of this script that answers as a broken server would:
never (a black hole, for the session or from the TLS handshake on, so that the
monitor's measurement times out too), with random octets, with a well-framed
answer of the wrong kind, or by closing after the bind. The healthy upstream is
an ldaps:// slapd behind a relay that holds back its handshake a little, so that
the monitor measures it slower and the proxy starts on the faulty one.

For each scenario: the result code and time of the client's bind and search
against the configured time-outs, whether a fresh client is then served, and
the monitor's view (the "servers" document in /debug/vars). The table goes to
docs/reliability.md, between the upstream-fault markers.

Usage: bench/reliability/upstream_faults.py [--out PATH] [--cpus LIST]
"""
import argparse
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import BASE, ROOT, Client, Slapd, Veyrun, equality, operation, present, write_section  # noqa: E402
from campaign import Reader, element, message  # noqa: E402

CONNECT_TIMEOUT = 2
OPERATION_TIMEOUT = 3
USERS = 50
HEALTHY_DELAY = 0.05  # the healthy upstream's handshake is held back this long


class Relay:
    """A TCP listener in front of an upstream (or of nothing) that behaves as
    `mode` says for each new connection:
      pass       relays both ways (`delay`: the first answer of each connection waits)
      blackhole  accepts, reads and never answers
      garbage    answers each request with random octets
      wrong      answers each request with a SearchResultDone of the request's ID
      bindonly   relays the bind and its answer, then closes on the next request
    """
    def __init__(self, target_port=None, mode="pass", delay=0.0):
        self.target_port, self.mode, self.delay = target_port, mode, delay
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.sockets, self.lock, self.closed = [], threading.Lock(), False
        threading.Thread(target=self.accept, daemon=True).start()

    def keep(self, *socks):
        with self.lock:
            self.sockets.extend(socks)

    def accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.keep(client)
            threading.Thread(target=self.serve, args=(client, self.mode), daemon=True).start()

    def serve(self, client, mode):
        try:
            if mode == "blackhole":
                while client.recv(65536):
                    pass
            elif mode in ("garbage", "wrong"):
                reader = Reader(client)
                while True:
                    msg = reader.message()
                    if msg is None:
                        return
                    if mode == "garbage":
                        client.sendall(random.Random(len(msg)).randbytes(64))
                    else:
                        done = element(0x65, element(0x0A, b"\x00") + element(0x04, b"") + element(0x04, b""))
                        client.sendall(message(operation(msg)[0], done))
            else:
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
                self.keep(upstream)
                if mode == "pass":
                    threading.Thread(target=self.pipe, args=(upstream, client, self.delay), daemon=True).start()
                    self.pipe(client, upstream, 0.0)
                else:
                    self.bind_only(client, upstream)
        except OSError:
            pass
        finally:
            client.close()

    @staticmethod
    def pipe(src, dst, delay):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if delay:
                    time.sleep(delay)
                    delay = 0.0
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    @staticmethod
    def bind_only(client, upstream):
        down, up = Reader(client), Reader(upstream)
        request = down.message()
        answer = request and (upstream.sendall(request) or up.message())
        if answer:
            client.sendall(answer)
            down.message()  # the next request: close instead of relaying it
        upstream.close()

    def close(self):
        self.closed = True
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                s.close()


class Proxy:
    """veyrun's proxy on the faulty upstream's URL and the healthy one's."""
    def __init__(self, faulty_url, healthy_url, cpus):
        backend = (f'Datastore = "ldap"\nServers = ["{faulty_url}", "{healthy_url}"]\nInsecure = true\n'
                   f'ConnectTimeout = {CONNECT_TIMEOUT}\nOperationTimeout = {OPERATION_TIMEOUT}\n')
        self.veyrun = Veyrun(backend, cpus=cpus)
        self.faulty_url, self.healthy_url = faulty_url, healthy_url

    def view(self):
        """(faulty, healthy) as (Status, Ping in ms) from /debug/vars."""
        found = {}
        for s in self.veyrun.servers():
            url = f"{s['Scheme']}://{s['Hostname']}:{s['Port']}"
            found[url] = (s["Status"], s["Ping"] / 1e6)
        return found.get(self.faulty_url), found.get(self.healthy_url)

    def wait_view(self, faulty_up, seconds=CONNECT_TIMEOUT * 3 + 2):
        """The monitor's view once the faulty upstream shows `faulty_up`, or at the deadline."""
        deadline = time.monotonic() + seconds
        while True:
            view = self.view()
            if (view[0] and bool(view[0][0]) == faulty_up) or time.monotonic() > deadline:
                return view
            time.sleep(0.1)

    def stop(self):
        self.veyrun.stop()


def timed(fn, *args):
    start = time.monotonic()
    out = fn(*args)
    return out, time.monotonic() - start


def user_filter(i):
    return equality("uid", f"user{i}")


def bind_and_search(client, i=1, flt=None):
    """((bind code, seconds), (search code, entries, seconds))."""
    code, took = timed(client.bind, Slapd.dn(i), f"pass{i}")
    (scode, entries), stook = timed(client.search, BASE, flt or user_filter(i))
    return (code, took), (scode, entries, stook)


def fresh_client(port):
    """Whether a new client binds and searches (one entry), with its codes."""
    c = Client(port, timeout=OPERATION_TIMEOUT * 3)
    try:
        (b, _), (s, n, _) = bind_and_search(c)
        return b == 0 and s == 0 and n == 1, f"{b}/{s}"
    finally:
        c.close()


class Rig:
    """A healthy ldaps:// slapd (behind a slow-handshake relay) and one spare slapd for the faults."""
    def __init__(self, cpus, big_entries):
        self.cpus = cpus
        self.healthy = Slapd(USERS, cpus=cpus)
        self.healthy_relay = Relay(self.healthy.tls_port, delay=HEALTHY_DELAY)
        self.healthy_url = f"ldaps://127.0.0.1:{self.healthy_relay.port}"
        self.faulty = Slapd(big_entries, description_octets=2000, cpus=cpus)

    def stop(self):
        self.healthy_relay.close()
        self.healthy.stop()
        self.faulty.stop()


def fmt_code(code, seconds):
    return f"{'none' if code is None else code} in {seconds:.2f} s"


def fmt_view(entry):
    if entry is None:
        return "absent"
    status, ping = entry
    return f"{'up' if status else 'down'}, {ping:.1f} ms"


# --- scenarios: each returns a row ---------------------------------------------

def row(proxy, name, client, first, expect_down):
    """The scenario's row: its first bind and search, then the next ones on the
    same connection, the monitor's view and a fresh client."""
    (b, bt), (s, n, st) = first
    (nb, nbt), (ns, nn, nst) = bind_and_search(client, 2)
    told = client.notice  # it follows the answer to the first search
    client.close()
    view = proxy.wait_view(not expect_down)
    served, codes = fresh_client(proxy.veyrun.port)
    return {"scenario": name, "bind": fmt_code(b, bt), "search": fmt_code(s, st) + f", {n} entries",
            "next": ("the Notice of Disconnection, connection closed" if told else
                     f"bind {fmt_code(nb, nbt)}, search {fmt_code(ns, nst)}, {nn} entries"),
            "fresh": ("yes" if served else "no") + f" ({codes})",
            "view": (fmt_view(view[0]), fmt_view(view[1])), "view_raw": view, "expect_down": expect_down}


def killed_mid_search(rig):
    proxy = Proxy(f"ldap://127.0.0.1:{rig.faulty.port}", rig.healthy_url, rig.cpus)
    try:
        c = Client(proxy.veyrun.port, timeout=OPERATION_TIMEOUT * 3)
        bound = timed(c.bind, Slapd.dn(1), "pass1")
        written = rig.faulty.written_octets()
        killer_done = threading.Event()

        def killer():
            # Killed once a megabyte of entries has left slapd, while the rest still streams.
            deadline = time.monotonic() + 10
            while rig.faulty.written_octets() - written < 1 << 20 and time.monotonic() < deadline:
                time.sleep(0.0005)
            rig.faulty.kill()
            killer_done.set()
        threading.Thread(target=killer, daemon=True).start()
        (code, entries), took = timed(c.search, BASE, present("objectClass"))
        killer_done.wait(15)
        return row(proxy, "killed mid-search (SIGKILL after 1 MB of entries)", c,
                   (bound, (code, entries, took)), expect_down=True)
    finally:
        proxy.stop()
        rig.faulty.start()


def relay_scenario(rig, name, mode, scheme="ldap", switch_after_start=False, expect_down=True):
    target = rig.faulty.tls_port if scheme == "ldaps" else rig.faulty.port
    relay = Relay(target, "pass" if switch_after_start else mode)
    proxy = Proxy(f"{scheme}://127.0.0.1:{relay.port}", rig.healthy_url, rig.cpus)
    try:
        if switch_after_start:
            relay.mode = mode
        c = Client(proxy.veyrun.port, timeout=OPERATION_TIMEOUT * 3)
        return row(proxy, name, c, bind_and_search(c), expect_down)
    finally:
        proxy.stop()
        relay.close()


def killed_and_restarted(rig):
    proxy = Proxy(f"ldap://127.0.0.1:{rig.faulty.port}", rig.healthy_url, rig.cpus)
    try:
        c = Client(proxy.veyrun.port, timeout=OPERATION_TIMEOUT * 3)
        first = bind_and_search(c)
        rig.faulty.kill()
        rig.faulty.start()
        return row(proxy, "killed and restarted between two binds on one client connection", c, first,
                   expect_down=False)
    finally:
        proxy.stop()


def view_as_expected(row):
    faulty, healthy = row["view_raw"]
    return (faulty is not None and bool(faulty[0]) != row["expect_down"] and
            healthy is not None and bool(healthy[0]) and healthy[1] > 0)


def report(rows, started, big_entries):
    out = ["<!-- upstream faults: written by bench/reliability/upstream_faults.py -->",
           "### Faulty upstreams (proxy backend)",
           "",
           f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))} by "
           "`bench/reliability/upstream_faults.py`, release build, "
           f"`ConnectTimeout = {CONNECT_TIMEOUT}`, `OperationTimeout = {OPERATION_TIMEOUT}`. Each scenario "
           "starts a veyrun proxy with two upstreams: the faulty one first, and a healthy ldaps:// slapd "
           f"whose handshake is held back {HEALTHY_DELAY * 1000:.0f} ms, so that while the faulty one looks "
           "up it is measured faster and sessions go to it. \"After the start\": the faulty relay forwards "
           "to a slapd during the first measurement and turns faulty before the client comes. The client "
           "binds and searches (one entry expected), then binds and searches again on the same connection "
           "(\"next\"); a fresh client then binds and searches (its codes bind/search). Codes are those the "
           "client got; a client bound through an upstream connection that ended gets 52 and then the Notice of "
           "Disconnection, which closes its connection (it is to reconnect and bind again). The monitor's "
           "view is the \"servers\" document of /debug/vars once the faulty upstream shows what it should "
           f"(or {CONNECT_TIMEOUT * 3 + 2} s later): down for a server that does not answer a bind, up for "
           "one that does; the healthy one up and measured. The killed slapd holds "
           f"{big_entries} entries of about 2 KB, searched all at once.",
           "",
           "| scenario | bind | search | next on the same connection | fresh client served | "
           "monitor: faulty | monitor: healthy | view as expected |",
           "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append(f"| {r['scenario']} | {r['bind']} | {r['search']} | {r['next']} | {r['fresh']} | "
                   f"{r['view'][0]} | {r['view'][1]} | {'yes' if view_as_expected(r) else '**no**'} |")
    out.append("<!-- end of upstream faults -->")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(ROOT, "docs/reliability.md"))
    ap.add_argument("--cpus", default="0-3", help="cpus for veyrun and the slapds")
    args = ap.parse_args()
    started, big_entries = time.time(), 20000
    rig = Rig(args.cpus, big_entries)
    try:
        scenarios = [lambda: killed_mid_search(rig)]
        for when, switch in (("from the start", False), ("after the start", True)):
            scenarios += [
                lambda w=when, sw=switch: relay_scenario(rig, f"black hole {w}: accepts, never answers",
                                                         "blackhole", switch_after_start=sw),
                lambda w=when, sw=switch: relay_scenario(rig, f"garbage {w}: 64 random octets per request",
                                                         "garbage", switch_after_start=sw),
                lambda w=when, sw=switch: relay_scenario(rig, f"wrong answer {w}: a SearchResultDone per request",
                                                         "wrong", switch_after_start=sw)]
        scenarios += [
            lambda: relay_scenario(rig, "black hole from the TLS handshake on (ldaps://), after the start",
                                   "blackhole", scheme="ldaps", switch_after_start=True),
            lambda: relay_scenario(rig, "closes after the bind, on the search", "bindonly", expect_down=False),
            lambda: killed_and_restarted(rig),
        ]
        rows = []
        for run in scenarios:
            row = run()
            print(row, file=sys.stderr)
            rows.append(row)
    finally:
        rig.stop()
    section = report(rows, started, big_entries)
    write_section(args.out, "<!-- upstream faults:", "<!-- end of upstream faults -->", section)
    print(section)


if __name__ == "__main__":
    main()
