#!/usr/bin/env bash
# An upgrade under Wine, in a fresh prefix. An older version is installed silently into a
# folder the user chose (a fresh install: a few seconds at most), gets a file in its app\ that
# the new version does not ship, and is started. The release's setup, run silently with no
# folder given while the old launcher runs, must stop it, install into the same folder,
# replace app\ and runtime\ (the extra file gone, the folder exactly the release's layout),
# register the new version, leave the user's data folder as it was, and start the sample app.
# Then a setup that finds a file of app\ held open must stop without installing, so nothing is
# merged. The older setup is made here from the release's staged install folder.
#   upgrade_test.sh SETUP VERSION NSI_SCRIPT STAGE_DIR ICON PREFIX_DIR
set -euo pipefail
setup=$1 version=$2 nsi=$3 stage=$4 icon=$5
export WINEPREFIX=$6 WINEDEBUG=-all
. "$(dirname "$0")/installer_common.sh"

work=$(mktemp -d)
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
old_version=0.0.1
# zlib packs it in seconds instead of a minute; how the old setup is compressed plays no part.
makensis -V1 -X"SetCompressor /FINAL zlib" -DVERSION=$old_version -DSOURCE="$stage" \
  -DICON="$icon" -DOUTFILE="$work/old-setup.exe" "$nsi"

port_closed || fail "port 3900 is in use by something else"
fresh_prefix
custom='C:\Apps\Quenmark'
custom_unix=$(winepath -u "$custom")
default_unix="$local_unix/Programs/Quenmark"
data="$local_unix/Quenmark"
mkdir -p "$data"
echo "the user's own notes" > "$data/notes.txt"
starts() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["starts"])' \
  "$data/sample-state.json"; }

# /D= comes last and unquoted (Wine would quote a folder with spaces, which NSIS rejects).
install_within 8 "$work/old-setup.exe" "/D=$custom"
[ -f "$custom_unix/Quenmark.exe" ] || fail "the old version is not in $custom_unix"
[ ! -e "$default_unix" ] || fail "the old version went to $default_unix too"
uninstall_entry DisplayVersion | grep -q "REG_SZ *$old_version\$" || fail "old DisplayVersion"
echo "export {};" > "$custom_unix/app/src/dropped-module.mjs"
wine "$custom\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "the old version did not bring up the sample app"
[ "$(starts)" = 1 ] || fail "sample state after the first start: $(starts) starts"

wine "$setup" /S || fail "the upgrade ended with status $?"
waitfor 30 has_ended "$launcher" || fail "the old launcher still runs after the upgrade"
wait "$launcher" || fail "the old launcher ended with status $? instead of 0"
[ ! -e "$default_unix" ] || fail "the upgrade went to $default_unix instead of $custom_unix"
diff -r --exclude=Uninstall.exe "$stage" "$custom_unix" ||
  fail "the upgraded folder is not the release's layout (above)"
[ -f "$custom_unix/Uninstall.exe" ] || fail "no uninstaller after the upgrade"
uninstall_entry DisplayVersion | grep -q "REG_SZ *$version\$" ||
  fail "DisplayVersion after the upgrade: $(uninstall_entry DisplayVersion)"
uninstall_entry InstallLocation | grep -qF "$custom" ||
  fail "InstallLocation after the upgrade: $(uninstall_entry InstallLocation)"
[ "$(cat "$data/notes.txt")" = "the user's own notes" ] || fail "the upgrade touched the data folder"

wine "$custom\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "the upgraded launcher did not bring up the sample app"
[ "$(starts)" = 2 ] || fail "sample state after the upgrade: $(starts) starts, not 2"

# A setup that cannot replace app\ (a file in it held open by a Windows program, here cmd
# writing stdin into it) stops before it installs anything, and a run after the file is let go
# goes through.
mkfifo "$work/held"
sleep 300 > "$work/held" &
feeder=$!
wine cmd /c "more > $custom\\app\\held.txt" < "$work/held" &
holder=$!
waitfor 10 test -e "$custom_unix/app/held.txt" || fail "could not hold a file in app\\"
status=0
wine "$work/old-setup.exe" /S || status=$?
[ "$status" != 0 ] || fail "a setup that could not replace app\\ reported success"
waitfor 30 has_ended "$launcher" || fail "the launcher still runs after the stopped setup"
uninstall_entry DisplayVersion | grep -q "REG_SZ *$version\$" ||
  fail "a stopped setup registered itself: $(uninstall_entry DisplayVersion)"
kill "$feeder"
wait "$holder" || true
wine "$work/old-setup.exe" /S || fail "the setup after the file was let go ended with status $?"
[ ! -e "$custom_unix/app/held.txt" ] || fail "app\\held.txt survived a setup that went through"
uninstall_entry DisplayVersion | grep -q "REG_SZ *$old_version\$" ||
  fail "DisplayVersion after the setup went through: $(uninstall_entry DisplayVersion)"

wine "$custom\\Uninstall.exe" /S
waitfor 60 test ! -e "$custom_unix" || fail "the uninstaller left $custom_unix"
[ "$(cat "$data/notes.txt")" = "the user's own notes" ] || fail "the uninstall touched the data"
echo "installer: upgrade of a custom-folder install while it runs, a setup stopped by a held file: passed"
