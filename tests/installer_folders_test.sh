#!/usr/bin/env bash
# What the Windows setup and uninstaller may touch, under Wine, in one fresh prefix: each case
# prepares a folder, runs the setup (and, once it installed, the uninstaller in place, _?=, so
# that its status is the uninstall's and it waits), and then the folder must hold exactly what
# the table says (- for no folder at all). Only what the setup wrote may go; a file of the
# user's stays, in a folder the setup refuses, in an install of 0.1.0 (which had no list of
# what it wrote) that is upgraded and uninstalled, and the install's own folders stay around
# it. An install with Quenmark.exe gone (quarantined) still uninstalls; a fresh install that
# fails (a file it must write held open without sharing) removes what it wrote, with no entry
# or shortcut (silent: its message, that nothing was installed, is not seen here); an install
# into a second folder moves the first one there; a folder too long for the system's paths is
# refused, unless long paths are on (LongPathsEnabled), but Quenmark.exe itself must stay under
# 260 characters for its shortcuts. The setup and its uninstaller declare themselves long-path
# aware. Wine has no 260-character limit of its own, so the refusal is the setup's check, not a
# failure seen.
#   installer_folders_test.sh SETUP_EXE PREFIX_DIR
set -euo pipefail
setup=$1
. "$(dirname "$0")/installer_common.sh"
open_setup_run "$2"
default="$local_app\\Programs\\Quenmark"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenmark'
long_paths='HKLM\SYSTEM\CurrentControlSet\Control\FileSystem'

unix() { winepath -u "$1"; }
listing() {  # listing FOLDER: its files, relative and sorted, comma-separated; - when absent
  [ -e "$1" ] || { echo -; return; }
  (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | paste -sd, -)
}
uninstall_in() { wine "$1\\Uninstall.exe" /S "_?=$1"; }
user_files() {  # user_files FOLDER: the user's own files in app\ and runtime\ folders of FOLDER
  mkdir -p "$1/app/notes" "$1/runtime"
  echo "mine" > "$1/app/notes/mine.txt"
  echo "a tool" > "$1/runtime/tool.txt"
}
has_user_files() {
  [ "$(cat "$1/app/notes/mine.txt")" = mine ] && [ "$(cat "$1/runtime/tool.txt")" = "a tool" ]
}

while read -r case want left; do
  folder='C:\Work'
  status=0
  case $case in
    exe-removed)
      wine "$setup" /S "/D=$folder" || fail "$case: the install ended with status $?"
      rm "$(unix "$folder")/Quenmark.exe"
      uninstall_in "$folder" || status=$? ;;
    users-folder)
      user_files "$(unix "$folder")"
      wine "$setup" /S "/D=$folder" || status=$? ;;
    from-0.1.0)
      # An install of 0.1.0 into the user's C:\Work, merged into its app\ and runtime\: the
      # release's files and uninstaller, no list.
      wine "$setup" /S "/D=$folder" || fail "$case: the install ended with status $?"
      rm "$(unix "$folder")/installed-files.txt"
      user_files "$(unix "$folder")"
      wine "$setup" /S || fail "$case: the upgrade ended with status $?"
      has_user_files "$(unix "$folder")" || fail "$case: the upgrade lost the user's files"
      [ -f "$(unix "$folder")/installed-files.txt" ] || fail "$case: the upgrade wrote no list"
      ! iconv -f UTF-16LE -t UTF-8 "$(unix "$folder")/installed-files.txt" | grep -q 'mine\|tool' ||
        fail "$case: the list names the user's files"
      uninstall_in "$folder" || status=$? ;;
    fresh-held)
      mkdir -p "$(unix "$folder")/app/src"
      hold "$folder\\app\\src\\velthorn-server.mjs"
      wine "$setup" /S "/D=$folder" || status=$?
      let_go
      ! wine reg query "$key" >/dev/null 2>&1 || fail "$case: an uninstall entry was written"
      [ ! -e "$shortcut" ] || fail "$case: a shortcut was made" ;;
    two-folders)
      wine "$setup" /S || fail "$case: the first install ended with status $?"
      folder='C:\Second'
      wine "$setup" /S "/D=$folder" || fail "$case: the second install ended with status $?"
      [ ! -e "$(unix "$default")" ] || fail "$case: the first install is still there: $(listing "$(unix "$default")")"
      uninstall_entry InstallLocation | grep -qF "$folder" ||
        fail "$case: the entry names $(uninstall_entry InstallLocation)"
      uninstall_in "$folder" || status=$? ;;
    long-folder | long-allowed | exe-too-long)
      # 225 + 5: the release's longest path, app\src\velthorn-server.mjs, aside during an
      # upgrade (app.replaced\…), reaches 260; Quenmark.exe in it does not. 250: it does.
      length=225
      [ "$case" != exe-too-long ] || length=245
      folder="C:\\L\\$(printf 'd%.0s' $(seq $length))"
      [ "$case" = long-folder ] || wine reg add "$long_paths" /v LongPathsEnabled /t REG_DWORD /d 1 /f >/dev/null
      wine "$setup" /S "/D=$folder" || status=$?
      [ "$status" != 0 ] || uninstall_in "$folder" || status=$?
      wine reg delete "$long_paths" /v LongPathsEnabled /f >/dev/null 2>&1 || true ;;
    manifest)
      wine "$setup" /S "/D=$folder" || fail "$case: the install ended with status $?"
      for exe in "$setup" "$(unix "$folder")/Uninstall.exe"; do
        grep -qa '<longPathAware[^>]*>true</longPathAware>' "$exe" ||
          fail "$case: $exe does not declare itself long-path aware"
      done
      uninstall_in "$folder" || status=$? ;;
  esac
  got=$([ "$status" = 0 ] && echo ok || echo fails)
  [ "$got" = "$want" ] || fail "$case: the run $got (status $status), not $want"
  now=$(listing "$(unix "$folder")")
  [ "$now" = "$left" ] || fail "$case: $folder holds [$now], not [$left]"
  if [ "$want" = ok ] && wine reg query "$key" >/dev/null 2>&1; then
    fail "$case: the uninstall entry is still there"
  fi
  [ ! -e "$shortcut" ] || fail "$case: the shortcut is still there"
  echo "$case: passed"
  rm -rf "$(unix 'C:\Work')" "$(unix 'C:\Second')" "$(unix 'C:\L')" "$(unix "$default")"
done <<TABLE
exe-removed   ok    Uninstall.exe
users-folder  fails app/notes/mine.txt,runtime/tool.txt
from-0.1.0    ok    Uninstall.exe,app/notes/mine.txt,runtime/tool.txt
fresh-held    fails app/src/velthorn-server.mjs
two-folders   ok    Uninstall.exe
long-folder   fails -
long-allowed  ok    Uninstall.exe
exe-too-long  fails -
manifest      ok    Uninstall.exe
TABLE
echo "installer: what the setup and the uninstaller touch, by folder: passed"
