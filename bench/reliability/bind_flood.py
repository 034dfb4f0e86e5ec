#!/usr/bin/env python3
"""Wrong passwords as fast as a few connections can send them, against the
release binary and optionally a baseline binary, side by side in one run.

Two floods, each for --duration seconds from 127.0.0.1 on --connections
connections: one name guessed again and again, and a spray over 100 names.
For each: binds answered per second, the share refused unchecked (51), the
log written (bytes and lines, counted once the held-back counts are out), and
a right password for another user from another address (127.0.0.2) bound
during the flood. Medians of --repeat runs, the binaries in turn. The table
goes to docs/reliability.md between the bind-flood markers.

Usage: bench/reliability/bind_flood.py [--binary PATH] [--baseline PATH]
           [--duration S] [--connections N] [--repeat N] [--out PATH]
"""
import argparse
import os
import socket
import statistics
import sys
import threading
import time

from campaign import Reader, write_section
from rig import RELEASE_BINARY, ROOT, Veyrun, bind_request, operation, result_code, users_toml

USERS = 101  # user0..user99 are guessed at, user100 binds rightly meanwhile
DN = "cn=user{},ou=users,dc=example,dc=com"


def bind_from(port, source, dn, password):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    try:
        sock.sendall(bind_request(1, dn, password))
        return result_code(operation(Reader(sock).message())[2])
    finally:
        sock.close()


def flood(port, names, duration, connections):
    codes = {}
    lock = threading.Lock()
    deadline = time.monotonic() + duration

    def guess(worker):
        seen = {}
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader, n = Reader(sock), 0
        while time.monotonic() < deadline:
            n += 1
            sock.sendall(bind_request(n % 0x7FFFFFFF + 1, DN.format((worker + n) % names), "wrong"))
            code = result_code(operation(reader.message())[2])
            seen[code] = seen.get(code, 0) + 1
        sock.close()
        with lock:
            for code, count in seen.items():
                codes[code] = codes.get(code, 0) + count

    threads = [threading.Thread(target=guess, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    time.sleep(duration / 2)
    rightful = bind_from(port, "127.0.0.2", DN.format(USERS - 1), f"pass{USERS - 1}")
    for t in threads:
        t.join()
    return codes, rightful


def one_run(binary, names, duration, connections):
    server = Veyrun('Datastore = "config"\nBaseDN = "dc=example,dc=com"\n' + users_toml(USERS), binary=binary)
    try:
        start = os.path.getsize(server.log_path)
        codes, rightful = flood(server.port, names, duration, connections)
        time.sleep(12)  # the counts held back are written within about 11 s
        with open(server.log_path, "rb") as f:
            f.seek(start)
            written = f.read()
    finally:
        server.stop()
    total = sum(codes.values())
    return {"rate": total / duration, "unchecked": codes.get(51, 0) / max(total, 1),
            "bytes": len(written), "lines": written.count(b"\n"), "rightful": rightful}


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def report(results, duration, connections, repeat):
    out = ["<!-- bind flood: written by bench/reliability/bind_flood.py -->",
           f"### Wrong passwords for {duration:g} s on {connections} connections from one address",
           "",
           f"Medians of {repeat} runs, the binaries in turn; release builds on a shared machine. "
           "\"Right bind\": another user's right password from another address during the flood.",
           "",
           "| flood | binary | binds answered/s | refused unchecked (51) | log written | log lines | right bind |",
           "|---|---|---:|---:|---:|---:|---:|"]
    for (flood_name, binary_name), runs in results.items():
        out.append(f"| {flood_name} | {binary_name} | {median(runs, 'rate'):,.0f} | "
                   f"{100 * median(runs, 'unchecked'):.1f} % | {median(runs, 'bytes') / 1024:,.1f} KiB | "
                   f"{median(runs, 'lines'):,.0f} | {runs[0]['rightful']} |")
    out.append("<!-- end of bind flood -->")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=RELEASE_BINARY)
    parser.add_argument("--baseline", help="a second veyrun binary measured the same way")
    parser.add_argument("--duration", type=float, default=10)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--out", default=os.path.join(ROOT, "docs/reliability.md"))
    args = parser.parse_args()
    binaries = [("this build", args.binary)] + ([("baseline", args.baseline)] if args.baseline else [])
    floods = [("one name", 1), ("100 names", 100)]
    results = {(f, b): [] for f, _ in floods for b, _ in binaries}
    for _ in range(args.repeat):
        for flood_name, names in floods:
            for binary_name, binary in binaries:
                run = one_run(binary, names, args.duration, args.connections)
                results[(flood_name, binary_name)].append(run)
                print(flood_name, binary_name, run, file=sys.stderr, flush=True)
    section = report(results, args.duration, args.connections, args.repeat)
    print(section)
    write_section(args.out, "<!-- bind flood:", "<!-- end of bind flood -->", section)


if __name__ == "__main__":
    main()
