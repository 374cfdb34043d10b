#!/usr/bin/env bash
# line_ends_test.sh REPO: the commit at HEAD checked out as Git for Windows checks out by default
# (core.autocrlf=true, as on the hosted Windows runner). Every text file must come out as it is
# stored, with LF line ends: a CR ends a script's first line in "bash\r", which no system runs.
set -euo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
commit=$(git -C "$repo" rev-parse HEAD)
git clone -q --no-checkout "$repo" "$work/clone"
cd "$work/clone"
git config core.autocrlf true
git -c advice.detachedHead=false checkout -q --detach "$commit"

failed=0
# Stored with LF, checked out with CRLF.
converted=$(git ls-files --eol | awk '$1 == "i/lf" && $2 != "w/lf" { print $NF }')
if [ -n "$converted" ]; then
  echo "checked out with CRLF line ends under core.autocrlf=true:" >&2
  printf '  %s\n' $converted >&2
  failed=1
fi

# Every bash script parses, and one runs: fetch-node without a system only says how to call it.
while IFS= read -r f; do
  if head -n 1 "$f" | grep -q '^#!/usr/bin/env bash' && ! bash -n "$f" 2>"$work/err"; then
    echo "$f does not parse: $(head -c 300 "$work/err")" >&2
    failed=1
  fi
done < <(git ls-files)
status=0
./scripts/fetch-node >/dev/null 2>"$work/err" || status=$?
if [ "$status" != 2 ] || ! grep -qx 'usage: fetch-node win|linux' "$work/err"; then
  echo "scripts/fetch-node without a system exited with $status: $(head -c 300 "$work/err")" >&2
  failed=1
fi
exit $failed
