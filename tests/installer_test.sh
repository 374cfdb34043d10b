#!/usr/bin/env bash
# The Windows release under Wine, in a fresh prefix: a silent install that takes a few seconds
# at most, the Start-menu shortcuts ("Quenmark", and "Stop Quenmark", which runs --stop) and the
# uninstall entry, a start through the installed launcher that reaches the sample app; an
# uninstall that finds a file of the install in use and keeps everything; an interactive setup
# over it, which stops it through the installed launcher's --stop and says so; then an
# uninstall while it runs, which must stop it the same way and remove the installed files and
# both shortcuts but keep the user's data folder; then the uninstaller's question about the
# data folder, answered with Enter and with Yes.
#   installer_test.sh SETUP_EXE PREFIX_DIR
set -euo pipefail
setup=$1
. "$(dirname "$0")/installer_common.sh"
port_closed || fail "port 3900 is in use by something else"
open_setup_run "$2"
programs="$local_unix/Programs/Quenmark"
installed="$local_app\\Programs\\Quenmark"
stop_shortcut="$(dirname "$shortcut")/Stop Quenmark.lnk"
data_log="$local_unix/Quenmark/launcher.log"
# lines_since N: the data folder's log from its line N+1 on.
lines_since() { tail -n "+$(($1 + 1))" "$data_log" | tr -d '\r'; }
log_lines() { wc -l < "$data_log" 2>/dev/null || echo 0; }
# stopped_by_argument N WHAT: since line N, the launcher was stopped by --stop and --stop said so.
stopped_by_argument() {
  local since
  since=$(lines_since "$1")
  grep -q "stop requested: WM_CLOSE from --stop (pid [0-9]*)$" <<<"$since" &&
    grep -q -- "--stop: the launcher (pid [0-9]*) stopped$" <<<"$since" ||
    fail "$2 did not stop the launcher through --stop: $since"
}

install_within 8 "$setup"
for f in Quenmark.exe Uninstall.exe runtime/node.exe app/src/velthorn-server.mjs; do
  [ -f "$programs/$f" ] || fail "installed files: $f missing under $programs"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
[ -f "$stop_shortcut" ] || fail "no \"Stop Quenmark\" shortcut at $stop_shortcut"
# Each shortcut's target is the installed launcher (Windows keeps the path in UTF-16 or ANSI);
# the stop's arguments are --stop, the app's none.
lnk_has() {
  python3 - "$@" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read().lower()
sys.exit(0 if all(t.lower().encode('utf-16-le') in data or t.lower().encode('latin-1') in data
                  for t in sys.argv[2:]) else 1)
PY
}
lnk_has "$shortcut" "$installed\\Quenmark.exe" || fail "shortcut target"
! lnk_has "$shortcut" --stop || fail "the app's shortcut has --stop"
lnk_has "$stop_shortcut" "$installed\\Quenmark.exe" --stop || fail "the stop shortcut's target"
uninstall=$(uninstall_entry UninstallString)
case "$uninstall" in
  *"Programs\\Quenmark\\Uninstall.exe"*) ;;
  *) fail "uninstall entry: $uninstall" ;;
esac

wine "$installed\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "the installed launcher did not bring up the sample app"
[ -f "$local_unix/Quenmark/launcher.log" ] || fail "no launcher.log in the data folder"

# An uninstall that cannot remove a file of the install (app\src\velthorn-server.mjs held
# open) keeps the install and its uninstall entry, and says so with its status; once the file
# is let go, the install starts and serves. With _?= the uninstaller runs in place, so its
# status is the uninstall's.
hold "$installed\\app\\src\\velthorn-server.mjs"
status=0
wine "$installed\\Uninstall.exe" /S "_?=$installed" || status=$?
[ "$status" != 0 ] || fail "an uninstall that could not remove a file of app\\ reported success"
waitfor 30 has_ended "$launcher" || fail "the launcher still runs after the stopped uninstall"
uninstall_entry UninstallString >/dev/null || fail "a stopped uninstall removed the uninstall entry"
for f in Quenmark.exe Uninstall.exe runtime/node.exe app/src/velthorn-server.mjs; do
  [ -f "$programs/$f" ] || fail "a stopped uninstall removed $f"
done
let_go
wine "$installed\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "after a stopped uninstall the install does not serve"

# An interactive setup over the running install (a stand-in for the user presses Next and
# reads the pages, tests/fixtures/answer_dialogs.nsi) stops it and says so on its last page,
# as the Linux install.sh does. No message box: Wine's setup is elevated, as the same account
# that runs the desktop, which is no reason for the warning about another account.
makensis -V1 -DOUTFILE="$work/answer.exe" "$(dirname "$0")/fixtures/answer_dialogs.nsi"
answers="$(winepath -w "$work")\\answers.txt"
wine "$work/answer.exe" "/log=$answers" "/answer=enter" &
answering=$!
before=$(log_lines)
wine "$setup" || fail "the interactive setup over the running install ended with status $?"
wait "$answering" || true
log=$(tr -d '\r' < "$work/answers.txt")
stopped_by_argument "$before" "the interactive setup"
grep -qF "page text=The Quenmark that was running has stopped: start it again to use" <<<"$log" ||
  fail "the setup that stopped the running launcher did not say so: $log"
! grep -q '^box' <<<"$log" || fail "the interactive setup showed a message box: $log"
waitfor 30 has_ended "$launcher" || fail "the launcher still runs after the interactive setup"
wine "$installed\\Quenmark.exe" &
launcher=$!
waitfor 60 serves_sample || fail "after the interactive setup the install does not serve"

before=$(log_lines)
wine "$installed\\Uninstall.exe" /S
waitfor 60 test ! -e "$programs/Quenmark.exe" || fail "the uninstaller left Quenmark.exe"
waitfor 30 port_closed || fail "the server still answers after the uninstall"
waitfor 30 has_ended "$launcher" || fail "the launcher still runs"
wait "$launcher" || fail "the launcher ended with status $? instead of 0"
waitfor 30 test ! -e "$programs" || fail "the install folder is still there: $(ls -R "$programs")"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
[ ! -e "$stop_shortcut" ] || fail "the \"Stop Quenmark\" shortcut is still there"
stopped_by_argument "$before" "the uninstaller"
if wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenmark' >/dev/null 2>&1; then
  fail "the uninstall entry is still there"
fi
grep -q "server exited" "$local_unix/Quenmark/launcher.log" || fail "the data folder's log lost"

# The uninstaller's question about the data folder, answered by a stand-in for the user
# (tests/fixtures/answer_dialogs.nsi): Enter keeps the data, and so does Escape (Wine's box
# gives IDCANCEL for it, which is not Yes); the question names the folder the
# launcher uses (the legacy Velthorn when only that one is there) and says it cannot be
# undone; Yes removes it, and a file in it held open (a portable copy's launcher.log) is
# reported, not passed over. Each case installs again and uninstalls in place (_?=), so the
# uninstaller's status is the uninstall's.
while read -r case folder answer left; do
  install_within 8 "$setup"
  case $case in
    legacy) mv "$local_unix/Quenmark" "$local_unix/Velthorn" ;;
    held) hold "$local_app\\Quenmark\\launcher.log" ;;
  esac
  wine "$work/answer.exe" "/log=$answers" "/answer=$answer" &
  answering=$!
  wine "$installed\\Uninstall.exe" "_?=$installed" || fail "$case: the uninstall ended with status $?"
  wait "$answering" || true
  [ "$case" != held ] || let_go
  log=$(tr -d '\r' < "$work/answers.txt")
  grep -qiF "box default=7 text=Also remove Quenmark's data folder, $local_app\\$folder?" <<<"$log" ||
    fail "$case: the question, with No as its default button, about $folder: $log"
  grep -q "cannot be undone" <<<"$log" || fail "$case: the question does not say it cannot be undone: $log"
  if [ "$case" = held ]; then
    grep -qiF "was not removed completely: $local_app\\$folder\\launcher.log is in use" <<<"$log" ||
      fail "$case: no word that launcher.log kept the folder: $log"
  elif [ "$(grep -c '^box' <<<"$log")" != 1 ]; then
    fail "$case: more than the question: $log"
  fi
  now=$(cd "$local_unix" && echo $(ls -d Quenmark Velthorn 2>/dev/null))
  [ "$now" = "$left" ] || fail "$case: data folders left: [$now], not [$left]"
  rm -rf "$programs"
done <<TABLE
enter Quenmark enter Quenmark
escape Quenmark 2 Quenmark
held Quenmark 6 Quenmark
legacy Velthorn 6 
TABLE
echo "installer: install, start, uninstall while running, the question about the data: passed"
