#!/usr/bin/env bash
# Runs the real-window dialog test under Wine, then turns its screenshots into
# PNG files (ImageMagick's convert, when installed; else they stay BMP).
#   run.sh EMULATOR PROGRAM ARTIFACT_DIR
# With QMR_UPDATE_DOCS=DIR the PNG files are also copied into DIR.
set -uo pipefail
emulator=$1
program=$2
artifacts=$3
mkdir -p "$artifacts"
rm -f "$artifacts"/*.bmp "$artifacts"/*.png
"$emulator" "$program"
rc=$?
if command -v convert >/dev/null 2>&1; then
  for bmp in "$artifacts"/*.bmp; do
    [ -f "$bmp" ] || continue
    convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp"
  done
fi
if [ -n "${QMR_UPDATE_DOCS:-}" ] && [ "$rc" -eq 0 ]; then
  for png in "$artifacts"/*.png; do
    [ -f "$png" ] && cp "$png" "$QMR_UPDATE_DOCS/"
  done
fi
ls -l "$artifacts"
exit $rc
