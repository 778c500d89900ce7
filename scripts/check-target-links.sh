#!/usr/bin/env bash
# Fails when a CMake target includes a project header of a target that it does not link. A target may include the
# headers of what it links directly and of what those give their users through PUBLIC or INTERFACE links (CMake's
# usage requirements); a PRIVATE link of another target gives it nothing. Every target sees the project root as an
# include directory, so this check, not the compiler, keeps a module to the headers of what it links.
# Usage: scripts/check-target-links.sh [build-dir]  (a configured build tree; default build/).
#
# Which target compiles which file comes from the build tree's compile_commands.json (the object path names the
# target); the links from `cmake --graphviz`. A header belongs to the targets that compile the source of the same
# name beside it; a header without one belongs to the targets that compile sources in its folder, or in the nearest
# folder above that has some, plus the interface libraries declared in those folders. A target's includes are those
# of its sources and, followed from there, of its own headers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root"

[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build: configure first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "target file" for every compiled project source.
awk -v root="$root/" '
  /^  "command": / { target = ""; if (match($0, /CMakeFiles\/[^ \/]*\.dir\//)) target = substr($0, RSTART + 11, RLENGTH - 16) }
  /^  "file": / {
    file = $0; sub(/^  "file": "/, "", file); sub(/",?$/, "", file)
    if (target != "" && index(file, root) == 1) print target, substr(file, length(root) + 1)
    target = ""
  }' "$build/compile_commands.json" | sort -u > "$work/compiled"

# "from to" for every direct link between targets; aliases resolved to the real names.
mkdir -p "$work/graph"
cmake --graphviz="$work/graph/links.dot" "$build" >/dev/null
git ls-files -- '*CMakeLists.txt' '*.cmake' | xargs cat |
  sed -n 's/^[[:space:]]*add_library(\([^ )]*\)[[:space:]]\+ALIAS[[:space:]]\+\([^ )]*\)).*/\1 \2/p' > "$work/aliases"
# "from to kind": "public" for a PUBLIC or INTERFACE link (part of what `from` gives its users), else "private".
# Graphviz draws PUBLIC links solid (no style), INTERFACE ones dashed and PRIVATE ones dotted.
sed -n -e 's|.*\[ style = \([a-z]*\) \] *// \([^ ]*\) -> \([^ ]*\)$|\2 \3 \1|p' \
  -e 's|^[^[]*// \([^ ]*\) -> \([^ ]*\)$|\1 \2 solid|p' "$work/graph/links.dot" |
  awk 'NR == FNR { alias[$1] = $2; next }
    { print ($1 in alias ? alias[$1] : $1), ($2 in alias ? alias[$2] : $2), ($3 == "dotted" ? "private" : "public") }' \
    "$work/aliases" - | sort -u > "$work/links"

# "target folder reason": headers a target includes on purpose without linking their target.
cat > "$work/exempt" <<'TABLE'
bph_webview_host platform/log/ the web-view host defines the facade's entry points itself (host/log_bridge.cpp, platform/log/bridge.hpp), handing records to the application; linking the dispatcher would give it a second one
bph_webview_host platform/shell/ the web-view host uses the shell's plain value types (types.hpp, header only); linking the shell would bring the logging dispatcher with it
bph_updater_archive platform/updater/ the archive module shares only the updater's plain error type and its own boundary header; linking the updater would load libcurl with it
TABLE

# Interface libraries: "target folder".
git ls-files -- '*CMakeLists.txt' | while IFS= read -r list; do
  sed -n 's/^[[:space:]]*add_library(\([^ )]*\)[[:space:]]\+INTERFACE.*/\1/p' "$list" | sed "s|\$| $(dirname "$list")|"
done > "$work/interfaces"

git ls-files -- src config platform VelmarMacCorePrintLib VelmarMacCorePrintCLI tools tests bench |
  grep -E '\.(c|cc|cpp|h|hpp)$' > "$work/files"

awk -v work="$work" '
  function folder(path) { return sub(/\/[^\/]*$/, "", path) ? path : "." }
  function stem(path) { sub(/\.[^.\/]*$/, "", path); return path }
  function add(set, key, value) { if (index(set[key] " ", " " value " ") == 0) set[key] = set[key] " " value }
  function has(list, value) { return index(list " ", " " value " ") > 0 }
  # The project headers that `file` includes, as " a b c" (read once).
  function includes_of(file,    line, list) {
    if (file in read) return includes[file]
    read[file] = 1; list = ""
    while ((getline line < file) > 0) {
      if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
      sub(/^[^"]*"/, "", line); sub(/".*/, "", line)
      if (line in known) list = list " " line
    }
    close(file)
    return includes[file] = list
  }
  # Whether `header` is one of `target`s own: `target` owns it and links no other owner (a header of a folder that
  # several targets compile in belongs to the one the others link).
  function own(target, header,    n, i, o) {
    if (!has(owners[header], target)) return 0
    n = split(owners[header], o, " ")
    for (i = 1; i <= n; i++) if (o[i] != target && ((target " " o[i]) in linked)) return 0
    return 1
  }
  function linked_to_owner(target, header,    n, i, o) {
    n = split(owners[header], o, " ")
    for (i = 1; i <= n; i++) if ((target " " o[i]) in linked) return 1
    return 0
  }
  function exempted(target, header,    i, e) {
    for (i = 1; i <= exempt_n; i++) { split(exempt[i], e, " "); if (e[1] == target && index(header, e[2]) == 1) return 1 }
    return 0
  }
  BEGIN {
    while ((getline < (work "/files")) > 0) known[$0] = 1
    while ((getline < (work "/exempt")) > 0) exempt[++exempt_n] = $1 " " $2
    while ((getline < (work "/compiled")) > 0) { add(sources, $1, $2); add(by_stem, stem($2), $1); add(in_folder, folder($2), $1) }
    while ((getline < (work "/interfaces")) > 0) add(in_folder, $2, $1)
    # A target may use what it links and what those give their users through PUBLIC and INTERFACE links.
    while ((getline < (work "/links")) > 0) { linked[$1 " " $2] = 1; if ($3 == "public") add(gives, $1, $2) }
    for (pair in linked) direct[++direct_n] = pair
    for (d = 1; d <= direct_n; d++) {
      split(direct[d], p, " "); t = p[1]
      n = split(gives[p[2]], todo, " ")
      for (i = 1; i <= n; i++) {
        if ((t " " todo[i]) in linked) continue
        linked[t " " todo[i]] = 1
        m = split(gives[todo[i]], more, " ")
        for (k = 1; k <= m; k++) todo[++n] = more[k]
      }
    }
    for (file in known) {
      if (file !~ /\.(h|hpp)$/) continue
      if (stem(file) in by_stem) { owners[file] = by_stem[stem(file)]; continue }
      for (dir = folder(file); dir != "."; dir = folder(dir)) if (dir in in_folder) { owners[file] = in_folder[dir]; break }
    }
    # From each target`s sources through its own headers; a header of another target ends the walk there.
    for (target in sources) {
      split("", seen); queue_n = split(sources[target], queue, " ")
      for (q = 1; q <= queue_n; q++) {
        file = queue[q]
        n = split(includes_of(file), inc, " ")
        for (i = 1; i <= n; i++) {
          header = inc[i]
          if (owners[header] == "" || own(target, header)) {
            if (!(header in seen)) { seen[header] = 1; queue[++queue_n] = header }
          } else if (!linked_to_owner(target, header) && !exempted(target, header)) {
            print target ": " file " includes " header " (" substr(owners[header], 2) ") without linking it"
          }
        }
      }
    }
  }' | sort -u > "$work/missing"

if [ -s "$work/missing" ]; then
  echo "targets that include headers of targets they do not link:" >&2
  sed 's/^/  /' "$work/missing" >&2
  exit 1
fi
echo "every target links the targets whose headers it includes ($(wc -l < "$work/links") direct links)"
