#!/usr/bin/env bash
# Fails when a C++ source differs from what .clang-format makes of it. `--fix` rewrites them instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=(--dry-run --Werror)
[ "${1:-}" = --fix ] && mode=(-i)

git ls-files -z -- '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 -r clang-format "${mode[@]}" --style=file
