#!/usr/bin/env bash
# Draws the two monochrome tray images (black on transparent, template style) at 44 x 44 (22 pt at 2x).
# Usage: make-tray-images.sh <output images dir>
set -euo pipefail
out=${1:?output directory}
mkdir -p "$out"
# A printer: paper tray on top, body, output slot with a sheet.
printer=(-fill none -stroke black -strokewidth 3
  -draw "rectangle 13,6 31,15"
  -draw "roundrectangle 6,15 38,31 4,4"
  -draw "rectangle 13,26 31,38"
  -fill black -stroke none -draw "rectangle 30,19 33,22")
convert -size 44x44 xc:none "${printer[@]}" -draw "rectangle 16,31 28,33" "png32:$out/connected-macos.png"
# Disconnected: the same printer crossed out.
convert -size 44x44 xc:none "${printer[@]}" -stroke black -strokewidth 3 -draw "line 4,40 40,4" "png32:$out/disconnected-macos.png"
