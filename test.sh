#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait (on their programs, an X server, the network) more than
# they compute: twice as many run at once as there are cores.
test_jobs=$((2 * jobs))

# Real files made elsewhere (RAR archives, Flash movies with their reference
# renderings, an HTML5 game) sit beside the project in a folder "shared/fixtures"
# when there is one; the tests that use them read its place from here.
if [ -z "${LODRA_SHARED_FIXTURES:-}" ] && [ -d ../shared/fixtures ]; then
  LODRA_SHARED_FIXTURES=$(cd ../shared/fixtures && pwd)
  export LODRA_SHARED_FIXTURES
fi
status=0

# The normal build: the integration, widget-on-X, end-to-end and network-lab
# tests, and those widget tests that host the web engine. The unit, fuzz and
# other widget tests run once, in the sanitizer build below, which checks more
# of them; this tree does not build them (LODRA_LEAVE_TO_SANITIZER).
cmake --preset default -DLODRA_LEAVE_TO_SANITIZER=ON >/dev/null
cmake --build --preset default -j "$jobs"

# The sanitizer build: unit tests, the bounded fuzz runs and the widget tests
# but those that host the web engine (tests/CMakeLists.txt says why). That
# tree defines and builds only these (CMakePresets.json). It builds at the
# lowest priority while the normal tests run, on the time they leave; its
# output follows theirs.
cmake --preset asan >/dev/null
asan_log=build/asan-build.log
nice -n 19 cmake --build --preset asan -j "$jobs" >"$asan_log" 2>&1 &
asan_build=$!

ctest --preset default -j "$test_jobs" || status=1

asan_built=0
wait "$asan_build" || asan_built=$?
cat "$asan_log"
if [ "$asan_built" -ne 0 ]; then
  echo "The sanitizer build failed." >&2
  exit 1
fi
ctest --preset asan -j "$test_jobs" -L 'unit|fuzz|gui' || status=1

exit $status
