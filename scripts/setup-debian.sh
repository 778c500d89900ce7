#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need. Idempotent, non-interactive.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libbrotli-dev libpng-dev
  libsodium-dev libarchive-dev libcups2-dev
  googletest libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 x11-utils xdotool
  cups cups-client cups-daemon minisign libcpp-httplib-dev libssl-dev openssl imagemagick
  nodejs fonts-lato
)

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
