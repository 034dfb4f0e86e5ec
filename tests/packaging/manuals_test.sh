#!/usr/bin/env bash
# The manuals are well-formed mdoc: mandoc's lint finds no warning or error.
# Usage: manuals_test.sh SOURCE_DIR
set -euo pipefail
cd "$1/packaging"
# Messages go to standard output; standard error only says whether the system's
# manual database is current, which is the machine's business.
if ! out=$(mandoc -T lint -W warning veyrun.8 veyrun.toml.5 veyrun-passwd.1 2>/dev/null) || [ -n "$out" ]; then
  echo "$out" >&2
  echo "manuals_test: mandoc -T lint reported problems" >&2
  exit 1
fi
