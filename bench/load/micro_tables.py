#!/usr/bin/env python3
"""Prints the micro-benchmark tables of bench/load/run.sh.

usage: micro_tables.py BER.json FILTER.json CLIENT.json

Each file is Google Benchmark's JSON output (--benchmark_out) of bench/ber,
bench/filter and bench/client. With repetitions, a benchmark's figure is the
median of them; with one repetition, that run. A file that is missing or holds
no result prints one line that says so.
"""
import json
import sys

SCALE_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def results(path):
    """{run name: the run standing for it}: the median aggregate, else the single run."""
    try:
        with open(path) as f:
            runs = json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return {}
    out = {}
    for run in runs:
        if run.get("error_occurred"):
            continue
        name = run["run_name"]
        if run.get("aggregate_name") == "median" or (run.get("run_type") == "iteration" and name not in out):
            out[name] = run
    return out


def cpu_ns(run):
    return run["cpu_time"] * SCALE_TO_NS[run["time_unit"]]


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def print_table(title, header, rows):
    """The title and header, then each row, or one line that says there is none."""
    print(title)
    print(header)
    for row in rows:
        print(row)
    if not rows:
        print("no result")


def ber_table(path):
    runs = results(path)
    rows = []
    for op in ("Encode", "Decode"):
        for key, message in (("Entry", "Search Result Entry"), ("Bind", "Bind Request")):
            ours, theirs, tree = (runs.get(f"BM_{op}_{key}_{side}") for side in ("veyrun", "liblber", "tree"))
            if ours and theirs:
                rows.append(f"{op.lower():<7} {message:<20} {cpu_ns(ours):>10.0f} {cpu_ns(theirs):>10.0f} "
                            f"{ratio(cpu_ns(ours), cpu_ns(theirs)):>6} {cpu_ns(tree) if tree else 0:>8.0f}")
    print_table("# BER codec beside liblber (bench/ber): CPU ns per message; "
                "ratio = veyrun / liblber (below 1: veyrun faster)",
                f"{'op':<7} {'message':<20} {'veyrun-ns':>10} {'liblber-ns':>10} {'ratio':>6} {'tree-ns':>8}", rows)


def filter_table(path):
    runs = results(path)
    rows = []
    for name, run in runs.items():
        label = f" {run['label']}" if run.get("label") else ""
        rows.append(f"{name.removeprefix('BM_') + label:<40} {cpu_ns(run):>8.0f}")
    print_table("# Filters (bench/filter): CPU ns per call, (&(objectClass=posixAccount)(uid=alice)) unless named, "
                "against a 13-attribute account",
                f"{'benchmark':<40} {'ns':>8}", rows)


def client_table(path):
    runs = results(path)
    rows = []
    for outstanding in ("1", "64"):
        ours = runs.get(f"BM_Search_veyrun/{outstanding}/real_time")
        theirs = runs.get(f"BM_Search_libldap/{outstanding}/real_time")
        if ours and theirs:
            rate = [r.get("items_per_second", 0) for r in (ours, theirs)]
            cpu = [r.get("client_cpu_us", 0) for r in (ours, theirs)]
            rows.append(f"{outstanding:<11} {rate[0]:>9.0f} {rate[1]:>9.0f} {ratio(rate[0], rate[1]):>6} "
                        f"{cpu[0]:>12.1f} {cpu[1]:>13.1f} {ratio(cpu[0], cpu[1]):>6}")
    print_table("# Client library beside libldap (bench/client): searches on one connection to slapd; "
                "CPU us per search of the client process; cpu ratio = veyrun / libldap (below 1: veyrun spends less)",
                f"{'outstanding':<11} {'veyrun/s':>9} {'libldap/s':>9} {'ratio':>6} "
                f"{'veyrun-us/op':>12} {'libldap-us/op':>13} {'ratio':>6}", rows)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2])
    ber_table(argv[1])
    print()
    filter_table(argv[2])
    print()
    client_table(argv[3])


if __name__ == "__main__":
    main(sys.argv)
