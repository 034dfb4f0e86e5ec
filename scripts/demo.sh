#!/usr/bin/env bash
# Installs what building the server needs, builds the release binary alone
# (no tests) and serves the demo configuration (examples/demo.toml) on
# 127.0.0.1 until Ctrl-C. VEYRUN_JOBS caps parallel compile jobs (default:
# every core).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --build-only
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEYRUN_TESTS=OFF >/dev/null
cmake --build build/demo --target veyrun -j "${VEYRUN_JOBS:-$(nproc)}"

# veyrun refuses a configuration with password digests that every user can read.
chmod o-r examples/demo.toml
build/demo/service/veyrun -c examples/demo.toml &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
trap 'exit 0' INT TERM

for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/3893) 2>/dev/null; then break; fi
  kill -0 "$pid" 2>/dev/null || { echo "demo.sh: veyrun did not start" >&2; exit 1; }
  sleep 0.1
done

cat <<'TRY'

veyrun serves examples/demo.toml on ldap://127.0.0.1:3893 (status page:
http://127.0.0.1:5555/). Try, in another terminal:

  ldapsearch -x -H ldap://127.0.0.1:3893 -D cn=alice,ou=engineers,dc=example,dc=com -w wonderland -b dc=example,dc=com '(uid=alice)'

Ctrl-C stops the server.
TRY
wait "$pid"
