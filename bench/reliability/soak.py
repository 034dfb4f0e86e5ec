#!/usr/bin/env python3
"""Soak: mixed load for a while against veyrun on the config backend and, at the
same time, veyrun's proxy in front of a real slapd.

Each backend gets its own load process: binds on kept connections (one in ten
with a wrong password), searches on connections bound once, rebinds (a bind as
another user on a kept connection, then a search), connection churn (connect,
bind, search, unbind) and the status page and /debug/vars over HTTP, each at a
fixed rate. The RSS and open descriptors of each veyrun are sampled every 10 s;
at the end the server's counters in /debug/vars are checked against what the
load counted. The figures go to docs/reliability.md, between the soak markers.

Usage: bench/reliability/soak.py [--minutes 30] [--backends config,proxy]
         [--config-cpus 12] [--proxy-cpus 13] [--load-cpus 14] [--out PATH]
"""
import argparse
import multiprocessing
import os
import sys
import threading
import time
import urllib.request
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import (BASE, ROOT, Client, Slapd, Veyrun, equality, process_descriptors,  # noqa: E402
                 process_rss_kib, users_toml, write_section)
from campaign import element  # noqa: E402

SAMPLE_SECONDS = 10
USERS = 1000


def account_filter(i):
    return element(0xA0, equality("objectClass", "posixAccount") + equality("uid", f"user{i}"))


class Counts:
    """What one load process saw, per kind; a lock because its threads share it."""
    KEYS = ("binds", "bind_ok", "bind_invalid", "bind_unexpected", "bind_unanswered",
            "searches", "search_ok", "search_unexpected", "search_unanswered",
            "connections", "http_ok", "http_failed")

    def __init__(self):
        self.lock = threading.Lock()
        self.values = dict.fromkeys(self.KEYS, 0)

    def add(self, **kinds):
        with self.lock:
            for k, v in kinds.items():
                self.values[k] += v


class Load:
    def __init__(self, target, stop_at):
        self.t, self.stop_at, self.counts = target, stop_at, Counts()

    def paced(self, rate, step):
        """Calls step() `rate` times a second until the end (later calls wait, none are skipped)."""
        interval, next_at = 1.0 / rate, time.monotonic()
        while time.monotonic() < self.stop_at:
            step()
            next_at += interval
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def connect(self):
        self.counts.add(connections=1)
        return Client(self.t["port"])

    def bind(self, client, i, password=None):
        good = password is None
        code = client.bind(self.t["dn"].format(i), f"pass{i}" if good else password)
        self.counts.add(binds=1)
        if code is None:
            self.counts.add(bind_unanswered=1)
        elif code == 0 and good:
            self.counts.add(bind_ok=1)
        elif code == 49 and not good:
            self.counts.add(bind_invalid=1)
        else:
            self.counts.add(bind_unexpected=1)
        return code

    def search(self, client, i):
        code, entries = client.search(BASE, account_filter(i), ["uid", "uidNumber", "gidNumber"])
        self.counts.add(searches=1)
        if code is None:
            self.counts.add(search_unanswered=1)
        elif code == 0 and entries == 1:
            self.counts.add(search_ok=1)
        else:
            self.counts.add(search_unexpected=1)
        return code

    def binder(self, seed, rate):
        client, n = self.connect(), seed

        def step():
            nonlocal client, n
            n += 1
            if self.bind(client, n % USERS, "wrong" if n % 10 == 0 else None) is None:
                client.close()
                client = self.connect()
        self.paced(rate, step)
        client.close()

    def searcher(self, seed, rate):
        client, n = self.connect(), seed
        self.bind(client, seed % USERS)

        def step():
            nonlocal client, n
            n += 7
            if self.search(client, n % USERS) is None:
                client.close()
                client = self.connect()
                self.bind(client, seed % USERS)
        self.paced(rate, step)
        client.close()

    def rebinder(self, seed, rate):
        client, n = self.connect(), seed

        def step():
            nonlocal client, n
            n += 13
            if self.bind(client, n % USERS) is None or self.search(client, n % USERS) is None:
                client.close()
                client = self.connect()
        self.paced(rate, step)
        client.close()

    def churner(self, seed, rate):
        n = seed

        def step():
            nonlocal n
            n += 17
            try:
                client = self.connect()
            except OSError:
                return
            self.bind(client, n % USERS)
            self.search(client, n % USERS)
            client.unbind()
            client.close()
        self.paced(rate, step)

    def web(self, rate):
        api, n = self.t["api_port"], 0

        def step():
            nonlocal n
            n += 1
            path = "/debug/vars" if n % 2 else "/"
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{api}{path}", timeout=5) as r:
                    body = r.read()
                    if path == "/debug/vars":
                        json.loads(body)
                    ok = r.status == 200 and body
            except (OSError, ValueError):
                ok = False
            self.counts.add(**{"http_ok" if ok else "http_failed": 1})
        self.paced(rate, step)

    def run(self):
        jobs = ([(self.binder, (s, 50)) for s in (0, 500)] +
                [(self.searcher, (s, 50)) for s in (1, 251, 501, 751)] +
                [(self.rebinder, (s, 25)) for s in (2, 502)] +
                [(self.churner, (s, 10)) for s in (3, 503)] +
                [(self.web, (2,))])
        threads = [threading.Thread(target=f, args=a) for f, a in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return self.counts.values


def load_process(target, stop_at, cpus, out):
    if cpus:
        os.sched_setaffinity(0, cpus)
    out.put((target["name"], Load(target, stop_at).run()))


def frontend_counters(server):
    return dict(server.vars().get("proxy_frontend", {}))


def expected_counters(name, c):
    """What the server should have counted, from the load's own counts."""
    out = {"bind_reqs": c["binds"], "bind_successes": c["bind_ok"],
           "search_reqs": c["searches"], "search_successes": c["search_ok"],
           "closes": c["connections"]}
    if name == "proxy":
        out["bind_errors"] = c["bind_invalid"] + c["bind_unexpected"]
        out["search_errors"] = c["search_unexpected"]
    return out


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def stats(series, warm_index):
    warm, final = series[warm_index], series[-1]
    return {"warm": warm, "final": final, "max": max(series[warm_index:]), "min": min(series),
            "growth": 100.0 * (final - warm) / warm if warm else 0.0}


def report(args, started, servers, samples, after_load, counted, checks, warm_index):
    minutes = args.minutes
    out = ["<!-- soak: written by bench/reliability/soak.py -->",
           "### Soak: mixed load on the config backend and the proxy",
           "",
           f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))}: "
           f"`bench/reliability/soak.py --minutes {minutes:g}`, release build. "
           f"The config backend's veyrun on cpu {args.config_cpus}, the proxy's (in front of one slapd "
           f"with the same {USERS} users) on cpu {args.proxy_cpus}, slapd and the two load processes on "
           f"cpu {args.load_cpus}, both backends at once. Each load, per second: 100 binds on kept "
           "connections (one in ten with a wrong password), 200 searches on bound connections, 50 "
           "rebinds (a bind as another user, then a search) on two kept connections, 20 new connections (bind, "
           "search, unbind) and 2 web requests (the status page and /debug/vars in turn). RSS and "
           f"descriptors sampled every {SAMPLE_SECONDS} s; growth is from the end of the warm-up "
           f"({warm_index * SAMPLE_SECONDS} s) to the last sample under load; \"idle\" is 2 s after the "
           "load ended and its connections closed.",
           "",
           "| backend | measure | at start | after warm-up | final | max | growth | idle |",
           "|---|---|---|---|---|---|---|---|"]
    for name in servers:
        rss = stats([s[name][0] / 1024 for s in samples], warm_index)
        fds = stats([s[name][1] for s in samples], warm_index)
        out.append(f"| {name} | RSS MiB | {samples[0][name][0] / 1024:.1f} | {rss['warm']:.1f} | "
                   f"{rss['final']:.1f} | {rss['max']:.1f} | {rss['growth']:+.1f}% | "
                   f"{after_load[name][0] / 1024:.1f} |")
        out.append(f"| {name} | descriptors | {samples[0][name][1]} | {fds['warm']} | {fds['final']} | "
                   f"{fds['max']} | {fds['growth']:+.1f}% | {after_load[name][1]} |")
    out += ["", "What the load counted and what the server counted (`proxy_frontend` in /debug/vars, "
            "the difference from before the load to after it):", "",
            "| backend | operations | unexpected results | no answer | web requests ok / failed |",
            "|---|---|---|---|---|"]
    for name in servers:
        c = counted[name]
        out.append(f"| {name} | {c['binds']} binds ({c['bind_ok']} ok, {c['bind_invalid']} wrong password), "
                   f"{c['searches']} searches, {c['connections']} connections | "
                   f"{c['bind_unexpected'] + c['search_unexpected']} | "
                   f"{c['bind_unanswered'] + c['search_unanswered']} | {c['http_ok']} / {c['http_failed']} |")
    out += ["", "| backend | counter | server | load | equal |", "|---|---|---|---|---|"]
    for name in servers:
        for key, (server_value, load_value) in checks[name].items():
            out.append(f"| {name} | {key} | {server_value} | {load_value} | "
                       f"{'yes' if server_value == load_value else '**no**'} |")
    out += ["", "Sampled series (every minute): RSS MiB / descriptors.", "",
            "| minute | " + " | ".join(servers) + " |", "|---" * (len(servers) + 1) + "|"]
    per_minute = max(1, 60 // SAMPLE_SECONDS)
    for i in range(0, len(samples), per_minute):
        s = samples[i]
        out.append(f"| {i * SAMPLE_SECONDS / 60:g} | " +
                   " | ".join(f"{s[n][0] / 1024:.1f} / {s[n][1]}" for n in servers) + " |")
    if (len(samples) - 1) % per_minute:
        s = samples[-1]
        out.append(f"| {(len(samples) - 1) * SAMPLE_SECONDS / 60:.1f} | " +
                   " | ".join(f"{s[n][0] / 1024:.1f} / {s[n][1]}" for n in servers) + " |")
    out.append("<!-- end of soak -->")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--backends", default="config,proxy")
    ap.add_argument("--config-cpus", default="12")
    ap.add_argument("--proxy-cpus", default="13")
    ap.add_argument("--load-cpus", default="14")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs/reliability.md"))
    args = ap.parse_args()
    names = [n for n in args.backends.split(",") if n]
    load_cpus = parse_cpus(args.load_cpus)

    servers, slapd = {}, None
    try:
        if "config" in names:
            servers["config"] = Veyrun(f'BaseDN = "{BASE}"\n' + users_toml(USERS), cpus=args.config_cpus)
        if "proxy" in names:
            slapd = Slapd(USERS, cpus=args.load_cpus)
            servers["proxy"] = Veyrun(f'Datastore = "ldap"\nServers = ["ldap://127.0.0.1:{slapd.port}"]\n',
                                      cpus=args.proxy_cpus)
        targets = {"config": "cn=user{},ou=users," + BASE, "proxy": "uid=user{},ou=people," + BASE}
        time.sleep(1)  # the start-up probes' connections are closed and counted
        before = {n: frontend_counters(s) for n, s in servers.items()}

        started = time.time()
        duration = args.minutes * 60
        stop_at = time.monotonic() + duration
        queue = multiprocessing.Queue()
        loads = [multiprocessing.Process(target=load_process, args=(
                    {"name": n, "port": s.port, "api_port": s.api_port, "dn": targets[n]},
                    stop_at, load_cpus, queue)) for n, s in servers.items()]
        for p in loads:
            p.start()
        samples, next_sample = [], time.monotonic()
        while True:
            samples.append({n: (process_rss_kib(s.pid), process_descriptors(s.pid)) for n, s in servers.items()})
            if time.monotonic() >= stop_at:
                break
            next_sample += SAMPLE_SECONDS
            time.sleep(max(0.0, min(next_sample, stop_at) - time.monotonic()))
            if len(samples) % 6 == 0:
                line = ", ".join(f"{n} {v[0] / 1024:.1f} MiB {v[1]} fds" for n, v in samples[-1].items())
                print(f"{(time.monotonic() - (stop_at - duration)) / 60:.1f} min: {line}", file=sys.stderr)
        counted = dict(queue.get() for _ in loads)
        for p in loads:
            p.join()
        time.sleep(2)  # the last closes reach the counters
        after_load = {n: (process_rss_kib(s.pid), process_descriptors(s.pid)) for n, s in servers.items()}
        checks = {}
        for n, s in servers.items():
            after = frontend_counters(s)
            checks[n] = {k: (after.get(k, 0) - before[n].get(k, 0), v)
                         for k, v in expected_counters(n, counted[n]).items()}
        for n, s in servers.items():
            if s.proc.poll() is not None:
                raise RuntimeError(f"the {n} veyrun ended during the soak")
        warm_index = min(len(samples) - 1, max(1, int(duration * 0.1) // SAMPLE_SECONDS))
        section = report(args, started, list(servers), samples, after_load, counted, checks, warm_index)
        write_section(args.out, "<!-- soak:", "<!-- end of soak -->", section)
        print(section)
        ok = all(a == b for c in checks.values() for a, b in c.values())
        return 0 if ok else 1
    finally:
        for s in servers.values():
            s.stop()
        if slapd:
            slapd.stop()


if __name__ == "__main__":
    sys.exit(main())
