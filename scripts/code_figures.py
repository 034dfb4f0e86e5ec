#!/usr/bin/env python3
"""Prints the figures of a checkout's product code, to compare two checkouts.

Usage: scripts/code_figures.py [ROOT]

- the summary of scripts/library_edges.py: edges, libraries, edges not down the
  ladder (each named);
- the rows of `duplicates --most 200` over the product folders alone (the top
  folders that hold a library: tests, benchmarks and fuzz targets left out),
  pairs across those folders included;
- non-blank lines of .cpp and .h per library, each file counted in the deepest
  library above it (as library_edges.py assigns them), so that a library's
  count leaves out its sub-libraries.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library_edges  # noqa: E402  (beside this file)


def product_files(root, folders):
    """The files below the folders: those git tracks in a checkout, else all."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", *folders],
                            capture_output=True, check=False)
    if listed.returncode == 0:
        return [p for p in listed.stdout.decode().split("\0") if p]
    return [os.path.relpath(os.path.join(d, f), root)
            for folder in folders for d, _, files in os.walk(os.path.join(root, folder)) for f in files]


def edges_summary(root):
    out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "library_edges.py"), root],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    summary = [line for line in out if " edges between " in line]
    up = [line.removeprefix("not down the ladder: ") for line in out if line.startswith("not down the ladder: ")]
    return summary, up


def duplicate_rows(root, files):
    """The rows of duplicates over a copy of just these files, and its first line."""
    with tempfile.TemporaryDirectory(prefix="code-figures.") as copy:
        for path in files:
            target = os.path.join(copy, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(os.path.join(root, path), "rb") as src, open(target, "wb") as dst:
                dst.write(src.read())
        out = subprocess.run(["duplicates", "--repo", copy, "--most", "200", "--seconds", "120"],
                             capture_output=True, text=True, check=False).stdout.splitlines()
    rows = [line for line in out if line.startswith("D") and line[1:2].isdigit()]
    notes = [line for line in out if line.startswith(("(+", "incomplete:"))]
    return rows, (out[0] if out else "no output"), notes


def lines_per_library(root, libs, files):
    counts = dict.fromkeys(libs, 0)
    for path in files:
        lib = library_edges.owner(path, libs)
        if lib is None or not path.endswith((".cpp", ".h")):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            counts[lib] += sum(1 for line in f if line.strip())
    return counts


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    libs = library_edges.libraries(root)
    folders = sorted({lib.split("/")[0] for lib in libs})
    files = product_files(root, folders)
    commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True, check=False).stdout.strip() or "-"

    print(f"# code figures of {root} (commit {commit}); product folders: {' '.join(folders)}")
    summary, up = edges_summary(root)
    print(f"library edges: {'; '.join(summary)}; {len(up)} not down the ladder")
    for line in up:
        print(f"  not down the ladder: {line}")
    rows, first, notes = duplicate_rows(root, files)
    print(f"duplicates rows within product code: {len(rows)} ({first})")
    for line in rows + notes:
        print(f"  {line}")
    counts = lines_per_library(root, libs, files)
    print("| library | non-blank lines (.cpp, .h) |")
    print("|---|---:|")
    for lib in sorted(counts):
        print(f"| {lib} | {counts[lib]} |")
    print(f"| total | {sum(counts.values())} |")


if __name__ == "__main__":
    main()
