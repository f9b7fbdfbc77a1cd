#!/usr/bin/env bash
# Builds the C source that embeds the built page tree (frontend/dist) into the
# program as GLib resources under /talvox/app.
#   embed-page.sh DIST_DIR OUTPUT_C
set -euo pipefail
dist="$1"
out="$2"
if [ ! -f "$dist/index.html" ]; then
  echo "embed-page: $dist/index.html is missing; build the page first" >&2
  exit 1
fi
xml="$(mktemp)"
trap 'rm -f "$xml"' EXIT
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources><gresource prefix="/talvox/app">'
  (cd "$dist" && find . -type f | LC_ALL=C sort | sed 's|^\./||') | while read -r f; do
    printf '<file>%s</file>\n' "$f"
  done
  echo '</gresource></gresources>'
} > "$xml"
glib-compile-resources --sourcedir="$dist" --generate-source --c-name talvox_page --target="$out.tmp" "$xml"
mv "$out.tmp" "$out"
