#!/usr/bin/env bash
# An upgrade under Wine, in a fresh prefix. An older version, which ships a module in app\ that
# the new version does not and has no --stop (no FEATURES), is installed silently into a folder
# the user chose (a fresh install: a few seconds at most) and is started. The release's setup,
# run silently with no folder given while the old launcher runs, must stop it (with WM_CLOSE:
# --stop would start an older launcher), install into the same folder,
# replace app\ and runtime\ (the dropped module gone, the folder exactly the release's layout
# and its list),
# register the new version, leave the user's data folder as it was, and start the sample app.
# Then a setup that finds a file of app\ or runtime\ held open (it stops the release's launcher
# through that launcher's --stop), or a running copy that does not stop, must stop before it
# changes anything; one that fails while it writes files (a full
# disk) must put the old install back, also over what an earlier failed setup left; and a
# setup must not close a portable copy running from another folder. The older setup is made
# here from the release's staged install folder with the module added.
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
old_stage=$work/old-stage
cp -R "$stage" "$old_stage"
echo "export {};" > "$old_stage/app/src/dropped-module.mjs"
rm "$old_stage/FEATURES"
# zlib packs it in seconds instead of a minute; how the old setup is compressed plays no part.
makensis -V1 -X"SetCompressor /FINAL zlib" -DVERSION=$old_version -DSOURCE="$old_stage" \
  -DICON="$icon" -DOUTFILE="$work/old-setup.exe" "$nsi"

port_closed || fail "port 3900 is in use by something else"
fresh_prefix
custom='C:\Apps\Quenmark'
custom_unix=$(winepath -u "$custom")
default_unix="$local_unix/Programs/Quenmark"
data="$local_unix/Quenmark"
mkdir -p "$data"
echo "the user's own notes" > "$data/notes.txt"
# stop_line N: the last "stop requested" line of the data folder's log after its line N.
log_lines() { wc -l < "$data/launcher.log"; }
stop_line() { tail -n "+$(($1 + 1))" "$data/launcher.log" | tr -d '\r' | grep -o 'stop requested: .*' | tail -n 1; }
starts() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["starts"])' \
  "$data/sample-state.json"; }

# /D= comes last and unquoted (Wine would quote a folder with spaces, which NSIS rejects).
install_within 8 "$work/old-setup.exe" "/D=$custom"
[ -f "$custom_unix/Quenmark.exe" ] || fail "the old version is not in $custom_unix"
[ ! -e "$default_unix" ] || fail "the old version went to $default_unix too"
uninstall_entry DisplayVersion | grep -q "REG_SZ *$old_version\$" || fail "old DisplayVersion"
[ -f "$custom_unix/app/src/dropped-module.mjs" ] || fail "the old version lacks its module"
wine "$custom\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "the old version did not bring up the sample app"
[ "$(starts)" = 1 ] || fail "sample state after the first start: $(starts) starts"

before=$(log_lines)
wine "$setup" /S || fail "the upgrade ended with status $?"
waitfor 30 has_ended "$launcher" || fail "the old launcher still runs after the upgrade"
wait "$launcher" || fail "the old launcher ended with status $? instead of 0"
[ "$(stop_line "$before")" = "stop requested: WM_CLOSE" ] ||
  fail "the upgrade of a version without --stop did not stop it with WM_CLOSE: $(stop_line "$before")"
[ ! -e "$default_unix" ] || fail "the upgrade went to $default_unix instead of $custom_unix"
diff -r --exclude=Uninstall.exe --exclude=installed-files.txt "$stage" "$custom_unix" ||
  fail "the upgraded folder is not the release's layout (above)"
[ "$(iconv -f UTF-16LE -t UTF-8 "$custom_unix/installed-files.txt" | grep -c dropped-module)" = 0 ] ||
  fail "the upgrade's list names the dropped module"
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

# A setup that cannot replace app\ or runtime\ (a file in it held open by a Windows program,
# here cmd writing stdin into it) stops before it changes anything: the installed version is
# whole, still registered, and starts and serves. Each setup runs while the launcher runs.
for dir in app runtime; do
  hold "$custom\\$dir\\held.txt"
  status=0
  before=$(log_lines)
  wine "$work/old-setup.exe" /S || status=$?
  [ "$status" != 0 ] || fail "a setup that could not replace $dir\\ reported success"
  waitfor 30 has_ended "$launcher" || fail "the launcher still runs after the stopped setup"
  stop_line "$before" | grep -qx "stop requested: WM_CLOSE from --stop (pid [0-9]*)" ||
    fail "the setup did not stop the release's launcher through its --stop: $(stop_line "$before")"
  uninstall_entry DisplayVersion | grep -q "REG_SZ *$version\$" ||
    fail "a setup stopped by $dir\\ registered itself: $(uninstall_entry DisplayVersion)"
  diff -r --exclude=Uninstall.exe --exclude=installed-files.txt --exclude=held.txt "$stage" "$custom_unix" ||
    fail "a setup stopped by a held file in $dir\\ changed the install (above)"
  wine "$custom\\Quenmark.exe" &
  launcher=$!
  waitfor 60 serves_sample || fail "after a setup stopped by $dir\\, the installed version does not serve"
  let_go
done
wine "$work/old-setup.exe" /S || fail "the setup after the files were let go ended with status $?"
waitfor 30 has_ended "$launcher" || fail "the launcher still runs after the setup"
# held.txt is no file of Quenmark's: the setup that went through keeps it where it was.
for dir in app runtime; do
  [ -f "$custom_unix/$dir/held.txt" ] || fail "a setup that went through removed $dir\\held.txt"
  rm "$custom_unix/$dir/held.txt"
done
[ ! -e "$custom_unix/app.replaced" ] && [ ! -e "$custom_unix/runtime.replaced" ] ||
  fail "the setup left the replaced folders: $(ls "$custom_unix")"
uninstall_entry DisplayVersion | grep -q "REG_SZ *$old_version\$" ||
  fail "DisplayVersion after the setup went through: $(uninstall_entry DisplayVersion)"

# A setup that fails once it writes files (here a full disk: no file may grow past 40 MB, so
# runtime\node.exe fails halfway, after Quenmark.exe is written) puts the old files back: the
# install is whole, with nothing left aside, and starts and serves. So does one that finds
# what an earlier failed setup left (the old app\ and runtime\ in *.replaced, a partial app\)
# before it fails too. The old setup is not solid, so it unpacks file by file, not first into
# one temporary file that the limit would stop.
full_disk_setup() { (trap '' XFSZ; ulimit -f 40000; wine "$work/old-setup.exe" /S); }
while read -r case; do
  case $case in
    left-by-an-earlier-setup)
      mv "$custom_unix/app" "$custom_unix/app.replaced"
      mv "$custom_unix/runtime" "$custom_unix/runtime.replaced"
      mkdir -p "$custom_unix/app/src"
      echo "export {};" > "$custom_unix/app/src/half-written.mjs" ;;
  esac
  status=0
  full_disk_setup || status=$?
  [ "$status" != 0 ] || fail "$case: a setup that could not write runtime\\node.exe reported success"
  diff -r --exclude=Uninstall.exe --exclude=installed-files.txt "$old_stage" "$custom_unix" ||
    fail "$case: the failed setup did not leave the old install whole (above)"
done <<TABLE
full-disk
left-by-an-earlier-setup
TABLE
wine "$custom\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "after the failed setups the installed version does not serve"
wine taskkill /IM Quenmark.exe >/dev/null 2>&1 || true
waitfor 30 has_ended "$launcher" || fail "the launcher did not stop"
waitfor 30 port_closed || fail "the launcher's server still answers"

# A portable copy running from another folder is not this install's: a setup leaves it running,
# also when the install's launcher has --stop (which would stop every launcher of this user).
portable='C:\Portable\Quenmark'
portable_unix=$(winepath -u "$portable")
mkdir -p "$(dirname "$portable_unix")"
cp -R "$stage" "$portable_unix"
wine "$portable\\Quenmark.exe" &
other=$!
waitfor 60 serves_sample || fail "the portable copy did not bring up the sample app"
cp "$stage/FEATURES" "$custom_unix/FEATURES"
wine "$setup" /S || fail "the setup beside a running portable copy ended with status $?"
uninstall_entry DisplayVersion | grep -q "REG_SZ *$version\$" || fail "DisplayVersion after it"
! has_ended "$other" || fail "the setup closed the portable copy in $portable"
serves_sample || fail "the portable copy stopped serving during the setup"
wine taskkill /IM Quenmark.exe >/dev/null 2>&1 || true
waitfor 30 has_ended "$other" || fail "the portable copy did not stop"
waitfor 30 port_closed || fail "the portable copy's server still answers"

# A running copy of this install that does not stop within 10 s (here a program without the
# launcher's window running as Quenmark.exe) stops the setup before it touches anything.
cp "$custom_unix/Quenmark.exe" "$work/Quenmark.exe"
cp "$custom_unix/runtime/node.exe" "$custom_unix/Quenmark.exe"
wine "$custom\\Quenmark.exe" -e "require('fs').writeFileSync('C:/busy', ''); setInterval(() => {}, 1000)" &
busy=$!
waitfor 30 test -e "$(winepath -u 'C:\busy')" || fail "the stand-in for a running copy did not start"
status=0
start=$SECONDS
wine "$setup" /S || status=$?
[ "$status" != 0 ] || fail "a setup whose running copy did not stop reported success"
[ $((SECONDS - start)) -ge 9 ] || fail "the setup gave up on the running copy after $((SECONDS - start)) s"
diff -r --exclude=Uninstall.exe --exclude=installed-files.txt --exclude=Quenmark.exe "$stage" "$custom_unix" ||
  fail "a setup whose running copy did not stop changed the install (above)"
kill "$busy"
waitfor 30 has_ended "$busy" || fail "the stand-in still runs"
cp "$work/Quenmark.exe" "$custom_unix/Quenmark.exe"

wine "$custom\\Uninstall.exe" /S
waitfor 60 test ! -e "$custom_unix" || fail "the uninstaller left $custom_unix"
[ "$(cat "$data/notes.txt")" = "the user's own notes" ] || fail "the uninstall touched the data"
echo "installer: upgrade of a custom-folder install while it runs; setups stopped by held files and a running copy; a portable copy left alone: passed"
