#!/usr/bin/env bash
# The shipped Quenmark.exe: within the size limit that bench/targets.md gives, and marked for
# ASLR (with high-entropy addresses), no-execute data and terminal servers.
#   launcher_binary_test.sh QUENMARK_EXE TARGETS_MD
set -euo pipefail
exe=$1 targets=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
limit=$(awk -F'|' '$2 ~ /^ *size *$/ { gsub(/ /, "", $5); print $5 }' "$targets")
[ -n "$limit" ] || fail "no size limit in $targets"
size=$(stat -c %s "$exe")
[ "$size" -le "$limit" ] || fail "$exe is $size bytes, more than the $limit of $targets"
flags=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p')
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE; do
  grep -qw "$flag" <<< "$flags" || fail "$exe is not marked $flag: $flags"
done
echo "Quenmark.exe: $size bytes (limit $limit), ASLR, high-entropy VA, NX, terminal-server aware: passed"
