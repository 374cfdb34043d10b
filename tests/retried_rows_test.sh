#!/usr/bin/env bash
# scripts/retried-rows against the log of a real CTest run under --repeat until-pass: a row that
# passes at once, one that fails once and then passes, one that always fails, one whose output
# looks like the log's own lines (a retry of the first). Only the second is named.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(rows NONE)
enable_testing()
add_test(NAME steady COMMAND true)
add_test(NAME "Cases/Flaky.Row/Once" COMMAND sh -c
  "if [ -e '${CMAKE_BINARY_DIR}/failed-once' ]; then exit 0; fi; : > '${CMAKE_BINARY_DIR}/failed-once'; exit 1")
add_test(NAME broken COMMAND false)
add_test(NAME mimic COMMAND sh -c
  "printf '1/4 Testing: steady\\nTest Failed.\\n'")
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null
(cd "$work/build" && ctest --repeat until-pass:2 >/dev/null 2>&1) && {
  echo "the failing rows passed"
  exit 1
}
got=$("$source_dir/scripts/retried-rows" "$work/build")
want="retried-rows: passed only on its retry (a flake): Cases/Flaky.Row/Once"
if [ "$got" != "$want" ]; then
  printf 'got:\n%s\nwanted:\n%s\n' "$got" "$want"
  exit 1
fi

# A run without retries says so.
rm -f "$work/build/failed-once"
(cd "$work/build" && ctest -R steady >/dev/null)
got=$("$source_dir/scripts/retried-rows" "$work/build")
[ "$got" = "retried-rows: no row of $work/build passed only on its retry" ] || {
  echo "got: $got"
  exit 1
}
echo "named the one row that passed on its retry"
