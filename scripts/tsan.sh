#!/usr/bin/env bash
# Builds the concurrent tests (the server, the client's multiplexer, the
# statistics registry) with ThreadSanitizer and runs them; any report fails.
# Usage: scripts/tsan.sh   (VEYRUN_JOBS=N caps the parallel jobs, default 6)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VEYRUN_JOBS:-6}"
targets=(server_test server_net_test ldap_test_server client_test stats_test)
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target "${targets[@]}"
# halt_on_error: a report fails the test that shows it.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd build/tsan
ctest -j "$jobs" --output-on-failure -R '^(Server|Session|Search|Bind|Route|Encode|Limits|ServerLimits|ServerNet|Clients|Conn|Client|Requests|ReceiveBuffer|Stats|Registry)'
