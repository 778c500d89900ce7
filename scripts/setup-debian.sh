#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need, then checks that Node.js can run npm ci for
# the web build (which then builds with the Node.js that web/package.json pins). Idempotent, non-interactive.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libbrotli-dev libpng-dev
  libsodium-dev libarchive-dev libcups2-dev
  googletest libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 x11-utils xdotool iproute2
  cups cups-client cups-daemon minisign libcpp-httplib-dev libssl-dev openssl imagemagick
  fonts-lato
)
# Debian's nodejs package carries no npm, which comes as a package of its own. A Node.js from elsewhere (NodeSource,
# for one) brings its own npm and conflicts with Debian's npm package, so both are asked for only when missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! node "$root/web/scripts/check-node.mjs"; then
  cat >&2 <<'TEXT'
Either
  - install a newer Node.js, for example the nodejs package of NodeSource's node_20.x repository
    which brings its own npm: remove Debian's nodejs and npm
    packages first (apt-get remove nodejs npm), then run this script again; or
  - build without the web interface: configure with -DBPH_BUILD_WEB=OFF. The application then shows a placeholder
    page instead of the interface, and the web tests and the tests of the built pages do not run.
TEXT
  exit 1
fi
