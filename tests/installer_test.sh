#!/usr/bin/env bash
# The Windows release under Wine, in a fresh prefix: a silent install that takes a few seconds
# at most, the Start-menu shortcut and the uninstall entry, a start through the installed
# launcher that reaches the sample app; an uninstall that finds a file of the install in use and
# keeps everything; then an uninstall while it runs, which must stop it and remove the
# installed files but keep the user's data folder.
#   installer_test.sh SETUP_EXE PREFIX_DIR
set -euo pipefail
setup=$1
export WINEPREFIX=$2 WINEDEBUG=-all
. "$(dirname "$0")/installer_common.sh"
trap 'jobs -p | xargs -r kill 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT

port_closed || fail "port 3900 is in use by something else"
fresh_prefix
appdata=$(wine cmd /c echo %APPDATA% | tr -d '\r')
programs="$local_unix/Programs/Quenmark"
installed="$local_app\\Programs\\Quenmark"
shortcut="$(winepath -u "$appdata")/Microsoft/Windows/Start Menu/Programs/Quenmark.lnk"

install_within 8 "$setup"
for f in Quenmark.exe Uninstall.exe runtime/node.exe app/src/velthorn-server.mjs; do
  [ -f "$programs/$f" ] || fail "installed files: $f missing under $programs"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
# The shortcut's target is the installed launcher (Windows keeps the path in UTF-16 or ANSI).
python3 - "$shortcut" "$local_app\\Programs\\Quenmark\\Quenmark.exe" <<'PY' || fail "shortcut target"
import sys
data = open(sys.argv[1], 'rb').read().lower()
target = sys.argv[2].lower()
sys.exit(0 if target.encode('utf-16-le') in data or target.encode('latin-1') in data else 1)
PY
uninstall=$(uninstall_entry UninstallString)
case "$uninstall" in
  *"Programs\\Quenmark\\Uninstall.exe"*) ;;
  *) fail "uninstall entry: $uninstall" ;;
esac

wine "$installed\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "the installed launcher did not bring up the sample app"
[ -f "$local_unix/Quenmark/launcher.log" ] || fail "no launcher.log in the data folder"

# An uninstall that cannot remove a file (one of runtime\ held open) keeps the install and its
# uninstall entry, and says so with its status; the install still starts and serves. With _?=
# the uninstaller runs in place, so its status is the uninstall's.
hold "$installed\\runtime\\held.txt"
status=0
wine "$installed\\Uninstall.exe" /S "_?=$installed" || status=$?
[ "$status" != 0 ] || fail "an uninstall that could not remove runtime\\held.txt reported success"
waitfor 30 has_ended "$launcher" || fail "the launcher still runs after the stopped uninstall"
uninstall_entry UninstallString >/dev/null || fail "a stopped uninstall removed the uninstall entry"
for f in Quenmark.exe Uninstall.exe runtime/node.exe app/src/velthorn-server.mjs; do
  [ -f "$programs/$f" ] || fail "a stopped uninstall removed $f"
done
wine "$installed\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "after a stopped uninstall the install does not serve"
let_go

wine "$installed\\Uninstall.exe" /S
waitfor 60 test ! -e "$programs/Quenmark.exe" || fail "the uninstaller left Quenmark.exe"
waitfor 30 port_closed || fail "the server still answers after the uninstall"
waitfor 30 has_ended "$launcher" || fail "the launcher still runs"
wait "$launcher" || fail "the launcher ended with status $? instead of 0"
waitfor 30 test ! -e "$programs" || fail "the install folder is still there: $(ls -R "$programs")"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
if wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenmark' >/dev/null 2>&1; then
  fail "the uninstall entry is still there"
fi
grep -q "server exited" "$local_unix/Quenmark/launcher.log" || fail "the data folder's log lost"
echo "installer: install, start, uninstall while running: passed"
