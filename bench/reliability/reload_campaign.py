#!/usr/bin/env python3
"""Reloads under load: veyrun's config backend on 127.0.0.1 with 4 clients
searching and binding as fast as they can while the configuration file is
replaced and SIGHUP sent, time and again: valid files, broken TOML, an empty
file, the file cut at random offsets, the file rewritten in place while the
reload reads it, a user removed (with a connection bound as that user), a
restart-only setting changed, and 100,000 users reloaded 20 times.

The clients use users that every valid file keeps, so every request has one
right answer whatever the reload did: a search for one of them finds exactly
that entry, a bind with the right password succeeds. Counted per scenario:
reloads taken and refused, requests, wrong answers (another code or entry
count), failed requests (no answer: the connection dropped or timed out);
over the whole run, process exits and /healthz answers other than 200. The
table goes to docs/reliability.md, between the reload-campaign markers.

Files list the users first and the groups last, as the issue's measurements
did: a cut anywhere then leaves users without their group, a line without its
end, or text that is not TOML, and the reload is refused.

Usage: bench/reliability/reload_campaign.py [--binary PATH] [--out PATH] [--seed N]
"""
import argparse
import hashlib
import os
import random
import signal
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import BASE, RELEASE_BINARY, ROOT, Client, Veyrun, equality, process_rss_kib, write_section  # noqa: E402
from soak import Counts  # noqa: E402

CLIENTS = 4
USERS = 1000        # in the usual file
STABLE = 100        # user0..user99: every valid file has them; the clients use only these
BIG = 100_000
VICTIM = 500        # removed in the "user removed" scenario
GROUP = 19999

# The lines that end a reload (an older build also warns "Configuration reload: ...").
OUTCOMES = ("Configuration reloaded", "Configuration reload failed", "Configuration reload refused")

# What a refusal's line says, as the table's short names; a line may say several.
REASONS = (("changed while it was read", "still being written"), ("looks cut off", "cut inside a line"),
           ("PrimaryGroup that no group has", "group missing"), ("has no users", "no users"),
           ("no valid PassSHA256", "password lost"), ("change only with a restart", "restart-only"),
           ("BaseDN", "BaseDN"), ("reload failed", "does not load"))


def dn(i):
    return f"cn=user{i},ou=users,{BASE}"


def directory(n, without=()):
    """users first, then their group."""
    out = []
    for i in range(n):
        if i in without:
            continue
        digest = hashlib.sha256(f"pass{i}".encode()).hexdigest()
        out.append(f'[[Users]]\nName = "user{i}"\nUnixID = {10000 + i}\nPrimaryGroup = {GROUP}\n'
                   f'PassSHA256 = "{digest}"\n')
    out.append(f'[[Groups]]\nName = "users"\nUnixID = {GROUP}\n')
    return "".join(out)


class Tally(Counts):
    KEYS = ("requests", "wrong", "failed")

    def snapshot(self):
        with self.lock:
            return dict(self.values)


def load(port, seed, tally, stop):
    """One client: a connection bound as its own user; searches for the stable
    users, and every tenth request a bind again."""
    rnd, me = random.Random(seed), seed % STABLE
    client = None
    while not stop.is_set():
        if client is None:
            try:
                client = Client(port, timeout=10)
            except OSError:
                tally.add(requests=1, failed=1)
                time.sleep(0.05)
                continue
            code = client.bind(dn(me), f"pass{me}")
            tally.add(requests=1, **({"failed": 1} if code is None else {"wrong": 1} if code != 0 else {}))
            if code != 0:
                client.close()
                client = None
                continue
        if rnd.random() < 0.1:
            code = client.bind(dn(me), f"pass{me}")
            ok = code == 0
        else:
            other = rnd.randrange(STABLE)
            code, entries = client.search(BASE, equality("uid", f"user{other}"), ["uid"])
            ok = code == 0 and entries == 1
        if code is None:
            tally.add(requests=1, failed=1)
            client.close()
            client = None
        else:
            tally.add(requests=1, **({} if ok else {"wrong": 1}))
    if client:
        client.close()


def watch_health(api_port, stop, seen):
    while not stop.is_set():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{api_port}/healthz", timeout=5) as r:
                status = r.status
        except urllib.error.HTTPError as e:
            status = e.code
        except OSError:
            status = None
        seen["checks"] += 1
        if status != 200:
            seen["not ok"] += 1
        time.sleep(0.1)


class Campaign:
    def __init__(self, binary, seed):
        body = directory(USERS)
        self.v = Veyrun(f'BaseDN = "{BASE}"\n', body, binary=binary)
        self.path = os.path.join(self.v.dir, "veyrun.toml")
        with open(self.path) as f:
            self.head = f.read()[:-len(body)]
        self.usual = self.head + directory(USERS)
        self.rnd = random.Random(seed)
        self.tally = Tally()
        self.rows = []
        self.outcomes_seen = 0

    def write(self, text):
        """Replaced whole: written beside it, then renamed over it."""
        tmp = self.path + ".new"
        with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)
        os.rename(tmp, self.path)

    def outcome(self, timeout=60):
        """The next reload's outcome line."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.v.log_path) as f:
                lines = [l for l in f if any(o in l for o in OUTCOMES)]
            if len(lines) > self.outcomes_seen:
                self.outcomes_seen += 1
                return lines[self.outcomes_seen - 1]
            time.sleep(0.02)
        return "(no outcome)"

    def classify(self, line):
        if "Configuration reloaded" in line:
            return "reloaded"
        self.reasons.update(short for text, short in REASONS if text in line)
        return "refused"

    def reload(self):
        os.kill(self.v.pid, signal.SIGHUP)
        return self.classify(self.outcome())

    def retries(self):
        with open(self.v.log_path) as f:
            return sum("changed while it was read; reading it again" in l for l in f)

    def scenario(self, name, runs, step, expect):
        """runs times: step() writes a file and returns its reload's outcome."""
        before, started, retried = self.tally.snapshot(), time.monotonic(), self.retries()
        outcomes, self.reasons = {"reloaded": 0, "refused": 0}, set()
        for k in range(runs):
            outcomes[step(k)] += 1
            time.sleep(0.2)  # load between reloads
        after = self.tally.snapshot()
        why = sorted(self.reasons)
        if self.retries() > retried:
            why.append(f"read again {self.retries() - retried}×")
        row = {"scenario": name, "runs": runs, "expect": expect, **outcomes, "why": ", ".join(why),
               "seconds": time.monotonic() - started,
               **{k: after[k] - before[k] for k in Tally.KEYS}}
        print(row, file=sys.stderr)
        self.rows.append(row)

    def rewritten_in_place(self, text, piece, pause):
        """Truncated and written again piece by piece, SIGHUP at a random piece
        in the first three quarters: the reload reads a file still being written."""
        data = text.encode()
        pieces = (len(data) + piece - 1) // piece
        signal_after = self.rnd.randrange(pieces * 3 // 4)
        with open(self.path, "r+b") as f:
            f.truncate(0)
            for i in range(pieces):
                f.write(data[i * piece:(i + 1) * piece])
                f.flush()
                if i == signal_after:
                    os.kill(self.v.pid, signal.SIGHUP)
                if pause:
                    time.sleep(pause)
        return self.classify(self.outcome())

    def removed_user(self, k):
        """The victim bound before; after the reload its session must be anonymous (50)."""
        victim = Client(self.v.port)
        bound = victim.bind(dn(VICTIM), f"pass{VICTIM}")
        self.write(self.head + directory(USERS, without={VICTIM}))
        outcome = self.reload()
        code, entries = victim.search(BASE, equality("uid", "user0"), ["uid"])
        victim.close()
        self.victim = {"bound": bound, "search after removal": code, "entries": entries}
        self.write(self.usual)
        self.reload()
        return outcome

    def run(self):
        stop, health = threading.Event(), {"checks": 0, "not ok": 0}
        threads = [threading.Thread(target=load, args=(self.v.port, s, self.tally, stop)) for s in range(CLIENTS)]
        threads.append(threading.Thread(target=watch_health, args=(self.v.api_port, stop, health)))
        for t in threads:
            t.start()
        started = time.monotonic()
        time.sleep(1)
        usual = self.usual
        try:
            self.scenario("valid: the same file, and one with a user more", 6,
                          lambda k: self.write(usual if k % 2 else self.head + directory(USERS + 1)) or self.reload(),
                          "reloaded")
            broken = [usual.replace('Name = "user7"', 'Name = user7'),           # not TOML
                      usual.replace("UnixID = 10003", 'UnixID = "10003"'),        # a wrong type
                      usual.replace(f'BaseDN = "{BASE}"', 'BaseDN = "x"\nDatastore = "sql"')]
            self.scenario("invalid: not TOML, a wrong type, an unknown backend", len(broken),
                          lambda k: self.write(broken[k]) or self.reload(), "refused")
            self.scenario("empty file", 2, lambda k: self.write("" if k == 0 else "# nothing\n") or self.reload(),
                          "refused")
            cuts = sorted(self.rnd.randrange(1, len(usual)) for _ in range(20))
            self.cuts = cuts
            self.scenario("cut at a random offset", len(cuts),
                          lambda k: self.write(usual[:cuts[k]]) or self.reload(), "refused")
            self.scenario("rewritten in place in 4 KiB pieces 1 ms apart, SIGHUP while it is written", 10,
                          lambda k: self.rewritten_in_place(usual, 4096, 0.001), "reloaded or refused")
            self.write(usual)
            self.reload()
            self.scenario(f"user{VICTIM} removed, then put back", 1, self.removed_user, "reloaded")
            port_moved = usual.replace(f"127.0.0.1:{self.v.port}", "127.0.0.1:1")
            api_off = usual.replace("[API]\nEnabled = true", "[API]\nEnabled = false")
            self.scenario("restart-only setting changed ([Frontend] Listen, [API] Enabled)", 2,
                          lambda k: self.write(port_moved if k == 0 else api_off) or self.reload(), "refused")
            big = self.head + directory(BIG)
            self.scenario(f"{BIG:,} users, reloaded 20 times", 20,
                          lambda k: self.write(big) or self.reload(), "reloaded")
            self.rss_big = process_rss_kib(self.v.pid)
            self.scenario(f"{BIG:,} users rewritten in place in 64 KiB pieces, SIGHUP while it is written", 5,
                          lambda k: self.rewritten_in_place(big, 65536, 0), "reloaded or refused")
            self.write(usual)
            self.reload()
        finally:
            stop.set()
            for t in threads:
                t.join()
            self.seconds = time.monotonic() - started
            self.exit = self.v.proc.poll()
            self.health = health
            self.v.stop()


def report(c, started, seed):
    total = {k: sum(r[k] for r in c.rows) for k in Tally.KEYS}
    out = ["<!-- reload campaign: written by bench/reliability/reload_campaign.py -->",
           "### Reloads under load (config backend)",
           "",
           f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))} by "
           f"`bench/reliability/reload_campaign.py --seed {seed}`, release build, on a shared machine. "
           f"{CLIENTS} clients search for and bind as user0..user{STABLE - 1} as fast as they can (Python, one "
           "connection each) while the file is replaced (written beside it and renamed over it, or rewritten "
           "in place) and SIGHUP sent; 0.2 s of load between reloads. Every valid file holds those users, so "
           f"every request has one right answer. The usual file has {USERS:,} users, then their group. "
           "Wrong: another code or entry count; failed: no answer.",
           "",
           "| scenario | reloads | expected | reloaded | refused | why refused | requests | wrong | failed |",
           "|---|---:|---|---:|---:|---|---:|---:|---:|"]
    for r in c.rows:
        out.append(f"| {r['scenario']} | {r['runs']} | {r['expect']} | {r['reloaded']} | {r['refused']} | "
                   f"{r['why']} | {r['requests']:,} | {r['wrong']} | {r['failed']} |")
    out.append(f"| **all** | {sum(r['runs'] for r in c.rows)} | | {sum(r['reloaded'] for r in c.rows)} | "
               f"{sum(r['refused'] for r in c.rows)} | | {total['requests']:,} | {total['wrong']} | "
               f"{total['failed']} |")
    v = c.victim
    out += ["",
            "| over the whole run | |",
            "|---|---|",
            f"| run time | {c.seconds:.0f} s |",
            f"| process exits | {0 if c.exit is None else 1} |",
            f"| /healthz checks (every 0.1 s) not answered 200 | {c.health['not ok']} of {c.health['checks']} |",
            f"| user{VICTIM}'s connection, bound before its removal: next search | code {v['search after removal']}, "
            f"{v['entries']} entries (50: anonymous again) |",
            f"| RSS after the {BIG:,}-user reloads | {c.rss_big / 1024:.0f} MiB |",
            f"| cut offsets (of {len(c.usual):,} octets) | {', '.join(str(x) for x in c.cuts)} |",
            "<!-- end of reload campaign -->"]
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=RELEASE_BINARY)
    ap.add_argument("--out", default=os.path.join(ROOT, "docs/reliability.md"))
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    args = ap.parse_args()
    started = time.time()
    c = Campaign(args.binary, args.seed)
    c.run()
    section = report(c, started, args.seed)
    write_section(args.out, "<!-- reload campaign:", "<!-- end of reload campaign -->", section)
    print(section)


if __name__ == "__main__":
    main()
