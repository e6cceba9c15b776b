#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc)

# Real files made elsewhere (RAR archives, Flash movies with their reference
# renderings, an HTML5 game) sit beside the project in a folder "shared/fixtures"
# when there is one; the tests that use them read its place from here.
if [ -z "${LODRA_SHARED_FIXTURES:-}" ] && [ -d ../shared/fixtures ]; then
  LODRA_SHARED_FIXTURES=$(cd ../shared/fixtures && pwd)
  export LODRA_SHARED_FIXTURES
fi
status=0

# The normal build: every test label.
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" || status=1

# The sanitizer build: unit tests, the bounded fuzz runs and the widget tests
# but those that host the web engine (tests/CMakeLists.txt says why). That
# tree defines and builds only these (CMakePresets.json).
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" -L 'unit|fuzz|gui' || status=1

exit $status
