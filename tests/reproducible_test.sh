#!/usr/bin/env bash
# Two builds of the same commit, in folders of different names, with different umasks and
# file times, a few seconds apart, by the release command, must give the same bytes: the Linux
# quenmark, Quenmark.exe and every download in build/dist (all unsigned): the zip, the setup,
# the Linux tarball, BUILDINFO and SHA256SUMS. Their times are the commit's, BUILDINFO names
# the commit and both runtimes, and SHA256SUMS lists every download.
#   reproducible_test.sh
# Each copy is a clone at this checkout's commit with the working tree's changes laid over it
# (modified and new files that are not ignored), so uncommitted changes are tested too; a
# fresh clone gives exactly its commit. SOURCE_DATE_EPOCH is left unset, as for a
# maintainer's build: the release takes the time from the clone's commit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
node_win=$top/build/node-win/node.exe node_linux=$top/build/node-linux/node
for node in "$node_win" "$node_linux"; do
  [ -f "$node" ] || { echo "reproducible_test: no $node (run scripts/fetch-node)" >&2; exit 1; }
done

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH QUENMARK_SIGN_PKCS12 QUENMARK_SIGN_PASSWORD_FILE QUENMARK_SIGN_TIMESTAMP_URL \
  QUENMARK_GPG_KEY QUENMARK_GPG_KEY_FILE
commit=$(git -C "$top" rev-parse HEAD)
commit_time=$(git -C "$top" log -1 --format=%ct)

copy_sources() {  # copy_sources DEST: the commit, then the working tree's changes over it
  git clone -q --no-hardlinks "$top" "$1"
  git -C "$1" checkout -q --detach "$commit"
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xmf - -C "$1"
  (cd "$top" && git ls-files -z --deleted) | (cd "$1" && xargs -0 -r rm -f --)
}

build() {  # build FOLDER UMASK: the release, by its command, with this checkout's runtimes
  echo "reproducible: building in $1"
  (
    umask "$2"
    copy_sources "$1"
    cd "$1"
    mkdir -p build
    cp -R "$top/build/node-win" "$top/build/node-linux" build/
    ./scripts/package-release >/dev/null
  )
}

first="$work/a" second="$work/the-second-copy"
build "$first" 022
sleep 2
build "$second" 027

artifacts=(build/release-linux/quenmark build/release-windows/Quenmark.exe)
while IFS= read -r f; do artifacts+=("$f"); done < <(cd "$first" && find build/dist -type f | sort)
differ=0
for f in "${artifacts[@]}"; do
  if ! cmp -s "$first/$f" "$second/$f"; then
    differ=1
    echo "differs: $f ($(cmp -l "$first/$f" "$second/$f" 2>&1 | wc -l) bytes), first offsets:" >&2
    cmp -l "$first/$f" "$second/$f" 2>&1 | head -5 >&2 || true
  fi
done
[ "$differ" = 0 ] || fail "the two builds differ"

dist="$first/build/dist"
(cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS) || fail "SHA256SUMS does not match"
listed=$(awk '{ sub(/^\*/, "", $2); print $2 }' "$dist/SHA256SUMS" | sort)
present=$(cd "$dist" && find . -type f ! -name SHA256SUMS -printf '%P\n' | sort)
[ "$listed" = "$present" ] || fail "SHA256SUMS lists [$listed], build/dist holds [$present]"

# BUILDINFO names the commit and the time the bytes were made with, and the pinned runtime.
grep -q "^commit: $commit" "$dist/BUILDINFO" || fail "BUILDINFO does not name $commit: $(cat "$dist/BUILDINFO")"
grep -qx "SOURCE_DATE_EPOCH: $commit_time (.*)" "$dist/BUILDINFO" || fail "BUILDINFO's time: $(cat "$dist/BUILDINFO")"
[ "$(grep -c "^commit: $commit" "$dist/BUILDINFO")" = 2 ] || fail "BUILDINFO: one commit line per system"
for node in "$node_win" "$node_linux"; do
  grep -q "^runtime: $(basename "$node") .*, sha256 $(sha256sum < "$node" | cut -d' ' -f1)\$" "$dist/BUILDINFO" ||
    fail "BUILDINFO's runtime $(basename "$node"): $(cat "$dist/BUILDINFO")"
done
for tool in "C++ compiler" "resource compiler" linker makensis zip strip tar gzip; do
  grep -q "^$tool: [^ ]" "$dist/BUILDINFO" || fail "BUILDINFO gives no $tool version"
done

# The tarball's entries carry the commit's time and belong to root.
TZ=UTC tar --numeric-owner -tvzf "$dist"/quenmark-*-linux-x64.tar.gz | awk -v t="$(date -u -d "@$commit_time" '+%Y-%m-%d %H:%M')" \
  '$2 != "0/0" || $4 " " $5 != t { bad = bad $0 "\n" } END { if (bad) { printf "%s", bad; exit 1 } }' ||
  fail "tarball entries not root's or not at the commit's time"

# The zip's entries carry the commit's time (in UTC; zip keeps even seconds, rounding up).
python3 - "$dist"/*.zip "$commit_time" <<'PY' || fail "zip entry times"
import sys, time, zipfile
want = time.gmtime((int(sys.argv[2]) + 1) // 2 * 2)[:6]
bad = [(i.filename, i.date_time) for i in zipfile.ZipFile(sys.argv[1]).infolist() if i.date_time != want]
if bad:
    sys.exit(f"want {want}, got {bad[:3]}")
PY
echo "reproducible: ${#artifacts[@]} artifacts identical in two builds: passed"
