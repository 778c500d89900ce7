#!/usr/bin/env bash
# Builds everything and runs every test on a fresh Debian 12 machine: the setup, the C++ tests (plain, then under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the web tests. Needs no display: tests run under Xvfb and a
# private D-Bus session bus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup-debian.sh

jobs=$(nproc)
run_ctest() {
  local build=$1
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

status=0
# Quick checks of the code's shape first, so they fail before the long build; the run goes on either way.
bash scripts/check-include-cycles.sh || status=1
bash scripts/check-format.sh || { echo "C++ sources differ from .clang-format: run scripts/check-format.sh --fix" >&2; status=1; }

bash scripts/build.sh "$root/build"
bash scripts/check-target-links.sh "$root/build" || status=1
run_ctest "$root/build" || status=1

if [ "${BPH_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/build.sh "$root/build-asan" -DBPH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DBPH_BUILD_WEB=OFF
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$root/build-asan" || status=1
fi

# The build above ran npm ci (once, when the lock file changed) and installed the pinned Node.js that these run on.
(cd web && npm test) || status=1
(cd web && npm run lint) || status=1

exit $status
