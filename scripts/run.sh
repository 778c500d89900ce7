#!/usr/bin/env bash
# Builds, stages the bundle (build/bundle) and runs the application with the development backend beside it. Starts
# Xvfb and a D-Bus session bus itself when there is no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup-debian.sh
bash scripts/build.sh "$root/build"
bash scripts/stage-bundle.sh "$root/build" "$root/build/bundle"

app="$root/build/bundle/bin/bravik-print-helper"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$app"
elif [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$app"
else
  exec "$app"
fi
