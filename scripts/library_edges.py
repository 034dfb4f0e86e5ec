#!/usr/bin/env python3
"""Counts the #include edges between the product's libraries.

Usage: scripts/library_edges.py [ROOT]

A library is a folder whose CMakeLists.txt declares one (veyrun_add_library or
add_library); a file belongs to the deepest such folder above it, and an
include "a/b/c.h" points at the deepest library folder that is a prefix of its
path. Prints one line per edge, "from -> to: N includes in M files", then the
number of edges, and every edge that points up the ladder below (a library
may include only libraries on a lower floor).
"""
import os
import re
import sys

# Floors of the ladder, lowest first; a library not listed is reported.
FLOORS = [
    {"base"},
    {"ber", "logging", "stats", "net", "credentials"},
    {"ldap"},
    {"ldap/filter", "ldap/control"},
    {"ldap/server", "ldap/client", "webapi"},
    {"service/statistics", "service/config"},
    {"service/config_backend", "service/proxy"},
    {"service/program"},
]
FLOOR = {lib: i for i, libs in enumerate(FLOORS) for lib in libs}
PRODUCT_SKIP = ("tests", "bench", "fuzz", "build", "examples", "scripts", "tools", ".git")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
DECLARES = re.compile(r"\b(veyrun_add_library|add_library)\s*\(")


def libraries(root):
    found = set()
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not (rel == "." and d in PRODUCT_SKIP)]
        if rel != "." and "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                if DECLARES.search(f.read()):
                    found.add(rel)
    return found


def owner(path, libs):
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in libs:
            return candidate
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    libs = libraries(root)
    edges = {}
    for lib in libs:
        for folder, _, files in os.walk(os.path.join(root, lib)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                if owner(path, libs) != lib:
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        target = owner(m.group(1), libs) if m else None
                        if target and target != lib:
                            count, where = edges.setdefault((lib, target), [0, set()])
                            edges[(lib, target)][0] = count + 1
                            where.add(path)
    up = []
    for (src, dst), (count, where) in sorted(edges.items()):
        print(f"{src} -> {dst}: {count} includes in {len(where)} files")
        if src not in FLOOR or dst not in FLOOR:
            up.append(f"{src} -> {dst} (library not on the ladder)")
        elif FLOOR[dst] >= FLOOR[src]:
            up.append(f"{src} -> {dst}")
    print(f"{len(edges)} edges between {len(libs)} libraries")
    for line in up:
        print(f"not down the ladder: {line}")


if __name__ == "__main__":
    main()
