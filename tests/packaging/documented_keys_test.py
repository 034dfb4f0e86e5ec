#!/usr/bin/env python3
"""Every key of the configuration record is documented in veyrun.toml(5), in its
own section, and the manual documents no key that the record lacks.

Usage: documented_keys_test.py SOURCE_DIR
"""
import re
import sys

# Record name in service/config/config.h -> section heading in the manual.
SECTIONS = {
    "config": "Top level",
    "configAPI": "The [API] table",
    "configBackend": "The [Backend] table",
    "configFrontend": "The [Frontend] table",
    "configUser": "The [[Users]] tables",
    "configGroup": "The [[Groups]] tables",
}

# Records that are the value of a key (a list of tables), not a section.
VALUE_RECORDS = {"configAppPassword"}


def record_keys(header):
    """Field names per record; fields that hold other records are sections, not keys,
    unless the record is a key's value."""
    keys = {}
    for name, body in re.findall(r"struct (\w+) \{(.*?)\n\};", header, re.S):
        if name not in SECTIONS:
            continue
        fields = set()
        for line in body.splitlines():
            line = line.split("//")[0].strip()
            m = re.match(r"(.+?)\s+(\w+)\s*(?:=[^;]*|\{[^;]*\})?;$", line)
            holds_record = m and re.search(r"\bconfig[A-Z]\w*", m.group(1))
            if m and (not holds_record or holds_record.group(0) in VALUE_RECORDS):
                fields.add(m.group(2))
        keys[name] = fields
    return keys


def manual_keys(page):
    """Keys named by ".It Ic A , B No ..." items, per ".Ss" section."""
    keys = {}
    section = None
    for line in page.splitlines():
        if line.startswith(".Ss "):
            section = line[4:].strip()
            keys.setdefault(section, set())
        elif line.startswith(".It Ic ") and section is not None:
            words = line[len(".It Ic "):].split(" No ")[0].split()
            keys[section].update(w for w in words if w != ",")
    return keys


def main():
    source = sys.argv[1]
    with open(f"{source}/service/config/config.h") as f:
        in_code = record_keys(f.read())
    with open(f"{source}/packaging/veyrun.toml.5") as f:
        in_manual = manual_keys(f.read())

    problems = []
    for record, heading in SECTIONS.items():
        code = in_code.get(record)
        if code is None:
            problems.append(f"service/config/config.h has no struct {record}")
            continue
        documented = in_manual.get(heading, set())
        for key in sorted(code - documented):
            problems.append(f"{record}::{key} is not documented under '{heading}'")
        for key in sorted(documented - code):
            problems.append(f"'{heading}' documents {key}, which {record} does not have")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
