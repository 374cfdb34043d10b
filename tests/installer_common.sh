# What the installer tests share, for runs of the setup under Wine. Sourced by them; the
# functions work in the prefix WINEPREFIX names. Not a test of its own.
wine_run="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/wine-run"

fail() { echo "FAIL: $*" >&2; exit 1; }
waitfor() {  # waitfor SECONDS COMMAND...: true once the command succeeds
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.2; done
}
serves_sample() { curl -fsS -m 1 http://127.0.0.1:3900/ 2>/dev/null | grep -q "Quenmark sample app"; }
port_closed() { ! curl -sS -m 1 -o /dev/null http://127.0.0.1:3900/api/health 2>/dev/null; }
stop_ours() {  # every process that runs a program from the test's folder, $work
  local p
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in "$work"/*) kill -KILL "${p#/proc/}" 2>/dev/null || true ;; esac
  done
}
has_ended() { ! kill -0 "$1" 2>/dev/null; }

# A new prefix at WINEPREFIX; sets local_app (%LOCALAPPDATA%) and local_unix (its host path).
fresh_prefix() {
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
  "$wine_run" cmd /c exit 0
  local_app=$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')
  local_unix=$(winepath -u "$local_app")
}

# open_setup_run PREFIX_DIR: the opening of a test of the setup in a fresh prefix of its own at
# PREFIX_DIR. Sets work (the test's own folder, removed at the end with whatever the test left
# running and the wine server), what fresh_prefix sets, and where the setup puts the Start-menu
# shortcut (shortcut).
open_setup_run() {
  export WINEPREFIX=$1 WINEDEBUG=-all
  work=$(mktemp -d)
  trap 'jobs -p | xargs -r kill 2>/dev/null || true; wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
  fresh_prefix
  local appdata
  appdata=$(wine cmd /c echo %APPDATA% | tr -d '\r')
  shortcut="$(winepath -u "$appdata")/Microsoft/Windows/Start Menu/Programs/Quenmark.lnk"
}

# install_within SECONDS SETUP [/D=FOLDER]: a silent install that must end within SECONDS.
# Nothing of Quenmark's is there to wait for, so the time is unpacking and Wine's own start
# (about 3 s for the release on 2 busy cores); waiting for a running copy takes up to 10 s.
install_within() {
  local limit=$1 setup=$2 start ms
  shift 2
  start=$(date +%s%N)
  wine "$setup" /S "$@" || fail "$setup /S $* ended with status $?"
  ms=$((($(date +%s%N) - start) / 1000000))
  [ "$ms" -le $((limit * 1000)) ] || fail "a fresh install took $ms ms, more than $limit s"
  echo "fresh install: $ms ms"
}

# uninstall_entry VALUE: that value of the uninstall entry, as `reg query` shows it.
uninstall_entry() {
  wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenmark' /v "$1" |
    tr -d '\r' | grep "$1"
}

# hold WINDOWS_PATH: a Windows program (tests/fixtures/hold_file.nsi) keeps the file open,
# without sharing it, until let_go. A file that is there keeps its bytes. One at a time; it
# needs $work, the test's own folder.
hold() {
  [ -f "$work/hold.exe" ] ||
    makensis -V1 -DOUTFILE="$work/hold.exe" "$(dirname "${BASH_SOURCE[0]}")/fixtures/hold_file.nsi"
  rm -f "$work/let-go" "$work/held"
  wine "$work/hold.exe" "/file=$1" "/ready=$(winepath -w "$work")\\held" \
    "/until=$(winepath -w "$work")\\let-go" &
  held_holder=$!
  waitfor 20 test -e "$work/held" || fail "could not hold $1"
}
let_go() {
  touch "$work/let-go"
  wait "$held_holder" || true
}
