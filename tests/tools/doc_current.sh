#!/usr/bin/env bash
# A committed page that a program makes must be what the program makes now:
#   doc_current.sh PAGE "HOW TO REMAKE" PROGRAM [ARGS...]
# runs PROGRAM ARGS... OUTPUT and compares OUTPUT with PAGE.
set -euo pipefail
page=$1
remake=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$@" "$work/page"
if ! diff -u "$page" "$work/page" >"$work/diff"; then
  head -n 60 "$work/diff"
  echo "doc_current: $page is not what the server does now; remake it with: $remake" >&2
  exit 1
fi
echo "doc_current: $page is current"
