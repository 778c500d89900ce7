#!/usr/bin/env bash
# Fails when module folders include each other in a cycle, or when an include goes against the layering: platform/
# uses nothing of the product, config/ nothing of src/, and inside src/ helpers/ uses no plugins/ or commands/ and
# models/ uses none of the three. A module folder is the folder that holds a file; an edge A -> B means a file in A
# includes a project header in B. Headers are named from the project root; anything else is relative to the file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

dirs=(src config platform VelmarMacCorePrintLib VelmarMacCorePrintCLI tools bench tests)
edges=$(mktemp)
trap 'rm -f "$edges" "$edges.err"' EXIT

list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then git ls-files -- "${dirs[@]}"
  else find "${dirs[@]}" -type f -not -path '*/node_modules/*'
  fi
}

list_files | grep -E '\.(c|cc|cpp|h|hpp)$' | awk '
  function normalize(path,    parts, n, i, out, k) {
    n = split(path, parts, "/"); k = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "." || parts[i] == "") continue
      if (parts[i] == "..") { if (k > 0) k--; continue }
      out[++k] = parts[i]
    }
    path = ""
    for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
    return path
  }
  function folder(path) { return sub(/\/[^\/]*$/, "", path) ? path : "." }
  { known[$0] = 1; files[++count] = $0 }
  END {
    for (f = 1; f <= count; f++) {
      file = files[f]; from = folder(file)
      while ((getline line < file) > 0) {
        if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
        sub(/^[^"]*"/, "", line); sub(/".*/, "", line)
        if (line in known) target = line
        else if ((candidate = normalize(from "/" line)) in known) target = candidate
        else continue
        to = folder(target)
        if (to != from) print from, to
      }
      close(file)
    }
  }' | sort -u > "$edges"

status=0
if ! tsort "$edges" >/dev/null 2>"$edges.err"; then
  echo "include cycle between module folders:" >&2
  grep -v 'input contains a loop' "$edges.err" | sed 's/^tsort: /  /' >&2
  status=1
fi

# "from to": a folder under `from` must not include a header under `to`.
forbidden='
platform src
platform config
platform VelmarMacCorePrintLib
platform VelmarMacCorePrintCLI
platform tools
config src
src/helpers src/plugins
src/helpers src/commands
src/models src/helpers
src/models src/plugins
src/models src/commands
'
wrong=$(awk 'NR == FNR { if (NF == 2) rule[++n] = $1 " " $2; next }
  {
    for (i = 1; i <= n; i++) {
      split(rule[i], r, " ")
      if (($1 == r[1] || index($1, r[1] "/") == 1) && ($2 == r[2] || index($2, r[2] "/") == 1)) print "  " $1 " -> " $2
    }
  }' <(printf '%s\n' "$forbidden") "$edges")
if [ -n "$wrong" ]; then
  echo "includes against the layering (see ARCHITECTURE.md, Layout):" >&2
  printf '%s\n' "$wrong" >&2
  status=1
fi

[ $status = 0 ] && echo "module folders: no include cycle, layering kept ($(wc -l < "$edges") edges)"
exit $status
