#!/usr/bin/env bash
# Linker launcher of the reach check (cmake/VantorReach.cmake): runs the link command and keeps
# the linker's "removing unused section" lines in the file named first; anything else it says
# is passed on.
set -uo pipefail
out=$1
shift
"$@" >"$out.tmp" 2>&1
status=$?
grep -v '^removing unused section' "$out.tmp" >&2
grep '^removing unused section' "$out.tmp" >"$out.new"
rm -f "$out.tmp"
if [ $status -eq 0 ]; then
  mv -f "$out.new" "$out"
else
  rm -f "$out.new"
fi
exit $status
