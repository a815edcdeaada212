#!/usr/bin/env bash
# Linker launcher of the reach check (cmake/VantorReach.cmake): runs the link command, keeps
# the linker's "removing unused section" lines in the file named first and the functions the
# linked program kept (its defined code symbols) in the file named second; anything else the
# linker says is passed on.
set -uo pipefail
dropped=$1
kept=$2
shift 2
"$@" >"$dropped.tmp" 2>&1
status=$?
grep -v '^removing unused section' "$dropped.tmp" >&2
grep '^removing unused section' "$dropped.tmp" >"$dropped.new"
rm -f "$dropped.tmp"
program=""
previous=""
for arg in "$@"; do
  [ "$previous" = "-o" ] && program=$arg
  previous=$arg
done
if [ $status -eq 0 ]; then
  if [ -z "$program" ]; then
    echo "reach_link.sh: the link command names no output (-o)" >&2
    status=1
  else
    nm --defined-only "$program" | awk 'NF == 3 && $2 ~ /^[TtWwi]$/ { print $3 }' >"$kept.new"
    status=$?
  fi
fi
if [ $status -eq 0 ]; then
  mv -f "$dropped.new" "$dropped"
  mv -f "$kept.new" "$kept"
else
  rm -f "$dropped.new" "$kept.new"
fi
exit $status
