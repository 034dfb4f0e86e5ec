#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
# every test under AddressSanitizer + UndefinedBehaviorSanitizer, then the unit
# tests again in the Linux i386 build. Prints one summary line at the end.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh || exit 1
# VEYRUN_JOBS caps parallel compile and test jobs (default: every core).
jobs=${VEYRUN_JOBS:-$(nproc)}

passed=0
failed=0
runSuite() {  # runSuite <preset> [ctest args...]
  local preset=$1; shift
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build "build/$preset" -j "$jobs"; then
    echo "test.sh: the $preset build failed" >&2
    failed=$((failed + 1))
    return 1
  fi
  local log="build/$preset/ctest.log"
  (cd "build/$preset" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$log"
  local total fail
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  fail=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
  if [ -z "$total" ]; then
    echo "test.sh: no test summary from the $preset run" >&2
    failed=$((failed + 1))
    return 1
  fi
  passed=$((passed + total - fail))
  failed=$((failed + fail))
  [ "$fail" = 0 ]
}

status=0
runSuite asan || status=1
runSuite i386 -L unit || status=1

echo "veyrun: $passed passed, $failed failed"
exit $status
