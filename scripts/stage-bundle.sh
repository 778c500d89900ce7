#!/usr/bin/env bash
# Stages the bundle from a build tree: bin/ (the application, printer-probe, the development backend as the backend)
# and Resources/. Usage: scripts/stage-bundle.sh <build-dir> <bundle-dir>
set -euo pipefail
build=${1:?build dir}
bundle=${2:?bundle dir}
rm -rf "$bundle"
cmake --install "$build" --prefix "$bundle" >/dev/null
if [ -x "$build/tools/dev-backend/bravik-print-helper-backend-dev" ]; then
  install -m 0755 "$build/tools/dev-backend/bravik-print-helper-backend-dev" "$bundle/bin/bravik-print-helper-backend"
fi
