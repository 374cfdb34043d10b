#!/usr/bin/env bash
# The sample app counts a start only once it has its port: a start that finds port 3900 taken
# ends with status 1 and counts nothing; the next one, with the port free, counts 1.
#   sample_app_test.sh NODE SAMPLE_SCRIPT
set -euo pipefail
node=$1 script=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
cleanup() { jobs -p | xargs -r kill 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export VELTHORN_DATA_DIR="$work/data" PORT=3900
starts() {
  "$node" -e 'try { console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).starts) }
    catch { console.log(0) }' "$VELTHORN_DATA_DIR/sample-state.json"
}
healthy() {
  "$node" -e 'fetch("http://127.0.0.1:3900/api/health").then((r) => process.exit(r.ok ? 0 : 1),
    () => process.exit(1))'
}

"$node" -e 'require("net").createServer().listen(3900, "127.0.0.1", () => console.log("held"))' \
  > "$work/holder.out" &
holder=$!
for _ in $(seq 50); do grep -q held "$work/holder.out" && break; sleep 0.1; done
grep -q held "$work/holder.out" || fail "could not hold port 3900"
status=0
timeout 10 "$node" "$script" > "$work/first.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "a start on a taken port ended with $status: $(cat "$work/first.out")"
grep -q EADDRINUSE "$work/first.out" || fail "no reason given: $(cat "$work/first.out")"
[ "$(starts)" = 0 ] || fail "a start that never listened was counted: $(starts) starts"
kill "$holder"
wait "$holder" || true

"$node" "$script" > "$work/second.out" 2>&1 &
server=$!
for _ in $(seq 100); do healthy && break; sleep 0.1; done
healthy || fail "the sample app did not answer: $(cat "$work/second.out")"
[ "$(starts)" = 1 ] || fail "after one real start: $(starts) starts"
kill "$server"
echo "sample app: a start is counted once it listens: passed"
