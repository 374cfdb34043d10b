#!/usr/bin/env bash
# The setup's verdict on whether it runs as another account than the desktop's, which decides
# the "runs as administrator, as the account …" warning: a table of two account ids (SIDs; -
# is one that could not be read), run through the setup's own function under Wine. Wine has
# one account, so the setup itself never meets two: the table is the test.
#   account_verdict_test.sh WORK_DIR
set -euo pipefail
export WINEDEBUG=-all
work=$1
rm -rf "$work"
mkdir -p "$work"
makensis -V1 -DOUTFILE="$work/verdict.exe" "$(dirname "$0")/fixtures/account_verdict.nsi"
table=$(cat <<'TABLE'
S-1-5-21-11-22-33-1001 S-1-5-21-11-22-33-1001 same      the same account: no warning
S-1-5-21-11-22-33-1001 S-1-5-21-11-22-33-500  other     an administrator's account for a user's desktop
S-1-5-21-11-22-33-1001 s-1-5-21-11-22-33-1001 same      SID strings ignore case
S-1-5-21-11-22-33-1001 S-1-5-21-11-22-33-10010 other    one SID a prefix of the other
S-1-5-21-11-22-33-1001 S-1-5-21-44-55-66-1001 other     the same number in another domain
S-1-5-21-11-22-33-1001 -                      same      no shell window and no session user
-                      S-1-5-21-11-22-33-1001 same      the setup's own account unread
-                      -                      same      neither read
S-1-5-18               S-1-5-21-11-22-33-1001 other     the system account for a user's desktop
TABLE
)
while read -r setup desktop _ _; do
  printf '%s\r\n%s\r\n' "${setup#-}" "${desktop#-}"
done <<<"$table" > "$work/table.txt"
wine "$work/verdict.exe" "/table=$(winepath -w "$work/table.txt")" "/out=$(winepath -w "$work/out.txt")"
mapfile -t got < <(tr -d '\r' < "$work/out.txt")
i=0 failed=0
while read -r setup desktop want why; do
  if [ "${got[$i]:-}" != "$want" ]; then
    echo "FAIL: $why: setup $setup, desktop $desktop: ${got[$i]:-nothing}, not $want" >&2
    failed=1
  fi
  i=$((i + 1))
done <<<"$table"
[ "${#got[@]}" = "$i" ] || { echo "FAIL: ${#got[@]} verdicts for $i cases" >&2; exit 1; }
[ $failed = 0 ] || exit 1
echo "account verdict: $i cases passed"
