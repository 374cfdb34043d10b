#!/usr/bin/env bash
# install.sh and uninstall.sh where users and their neighbours make things hard, each case in a
# fresh home: the options; install folders that someone else could write or swap (as a user
# who is not root, beside a neighbour: two unused uids, through setpriv); a list of installed
# files that someone changed; a program of the user's in a folder that looks like a version
# folder; installs and uninstalls of one folder at once; two installs sharing the menu entry;
# what an uninstall leaves; a running copy that will not stop; no flock. The launcher is never
# started: where a running copy is needed, the bundled runtime runs a script. Every case runs,
# and the failed ones are named at the end.
#   linux_install_test.sh TARBALL
set -euo pipefail
tarball=$(realpath "$1")
. "$(dirname "$0")/installer_common.sh"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the cases with other users need root"
  exit 77
fi
work=$(cd "$(mktemp -d)" && pwd -P)
chmod 755 "$work"  # the other uids reach the download through it
trap 'stop_ours; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
(cd "$work" && tar xzf "$tarball")
download=$(echo "$work"/quenmark-*-linux-x64)
version=$(cat "$download/VERSION")
old=$work/quenmark-0.0.9-linux-x64
cp -R "$download" "$old"
echo 0.0.9 > "$old/VERSION"
unset XDG_DATA_HOME

# Two uids that no account has: the user who installs, and a neighbour.
free_uid() {
  local u=$1
  while getent passwd "$u" >/dev/null || getent group "$u" >/dev/null; do u=$((u + 1)); done
  echo "$u"
}
neighbour=$(free_uid 64000)
user=$(free_uid $((neighbour + 1)))
as() {  # as UID COMMAND...: COMMAND run by that uid, with no other groups
  local who=$1
  shift
  if [ "$who" = 0 ]; then "$@"; else setpriv --reuid="$who" --regid="$who" --clear-groups "$@"; fi
}
fresh_home() {  # fresh_home [UID]: an empty home of that uid's (root's by default) as HOME
  HOME=$(mktemp -d "$work/home.XXXXXX")
  export HOME
  chown "${1:-0}:${1:-0}" "$HOME"
  chmod 700 "$HOME"
  share=$HOME/.local/share
}
listing() { find "$@" -printf '%p %u %m %y %l\n' | LC_ALL=C sort; }
# but_data SHARE: the listing of SHARE without the data folder in it.
but_data() { find "$1" -path "$1/Quenmark" -prune -o -printf '%p %u %m %y %l\n' | LC_ALL=C sort; }
alive() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
runs() { case "$(readlink "/proc/$1/exe" 2>/dev/null)" in "$2"/*) return 0 ;; esac; return 1; }
# started PID FOLDER: the process started, and runs a program in FOLDER.
started() { waitfor 10 runs "$1" "$2" || fail "pid $1 did not start a program in $2"; }
entry_exec() { sed -n 's/^Exec=//p' "$share/applications/quenmark.desktop" | head -1; }
# whole FOLDER [NAME...]: current leads to a whole version, the list names it, and nothing else
# but the NAMEs is there.
whole() {
  local folder=$1 v from
  shift
  v=$(readlink "$folder/current") || return 1
  case "$(cat "$folder/$v/VERSION" 2>/dev/null)" in 0.0.9) from=$old ;; "$version") from=$download ;; *) return 1 ;; esac
  [ "$(cd "$folder/$v" && find . -printf '%p %s\n' | LC_ALL=C sort)" = \
    "$(cd "$from" && find . ! -path './icons*' ! -name install.sh ! -name quenmark.desktop \
      -printf '%p %s\n' | LC_ALL=C sort)" ] || return 1
  [ "$(ls -A "$folder" | LC_ALL=C sort | tr '\n' ' ')" = \
    "$(printf '%s\n' current installed-files quenmark "$v" uninstall.sh "$@" | LC_ALL=C sort | tr '\n' ' ')" ] || return 1
  [ "$(readlink "$folder/quenmark")" = current/quenmark ] &&
    [ "$(readlink "$folder/uninstall.sh")" = current/uninstall.sh ] || return 1
  [ "$(grep -c "^$folder/quenmark-" "$folder/installed-files")" = 1 ] && grep -qxF "$folder/$v" "$folder/installed-files"
}

failed=()
case_() {  # case_ NAME FUNCTION ARGS...: the case in a subshell of its own
  local name=$1 status start=${EPOCHREALTIME/./} ms
  shift
  set +e
  (set -e; "$@") < /dev/null
  status=$?
  set -e
  ms=$(((${EPOCHREALTIME/./} - start) / 1000))
  printf '%s %s (%d.%03d s)\n' "$([ "$status" = 0 ] && echo ok || echo FAILED)" "$name" $((ms / 1000)) $((ms % 1000))
  [ "$status" = 0 ] || failed+=("$name")
}

# A running copy that will not stop: one that leaves SIGTERM unanswered keeps an upgrade from
# changing anything and an uninstall from removing anything, after 10 s. Both at once, beside
# the other cases, so the 10 s are spent once.
stubborn() {
  fresh_home
  local a=$HOME/A b=$HOME/B
  "$download/install.sh" "$a" > "$work/stubborn.out" && "$download/install.sh" "$b" >> "$work/stubborn.out" ||
    fail "install: $(cat "$work/stubborn.out")"
  local script='process.on("SIGTERM", () => {}); setInterval(() => {}, 1000)'
  "$a/current/runtime/node" -e "$script" & local pa=$!
  "$b/current/runtime/node" -e "$script" & local pb=$!
  started "$pa" "$a"
  started "$pb" "$b"
  local before_a before_b before_share
  before_a=$(listing "$a"; cat "$a/installed-files")
  before_b=$(listing "$b"; cat "$b/installed-files")
  # The data folder aside: the installed launcher's --stop logs there that none was running.
  before_share=$(but_data "$share"; cat "$share/applications/quenmark.desktop")
  local sa=0 sb=0
  "$download/install.sh" "$a" > "$work/stubborn-a.out" 2>&1 & local ia=$!
  "$b/uninstall.sh" > "$work/stubborn-b.out" 2>&1 & local ib=$!
  wait "$ia" || sa=$?
  wait "$ib" || sb=$?
  alive "$pa" && alive "$pb" || fail "a copy that ignores SIGTERM ended"
  kill -KILL "$pa" "$pb"
  wait "$pa" "$pb" 2>/dev/null || true
  [ "$sa" != 0 ] && grep -q "still running from $a (pid $pa); nothing was changed" "$work/stubborn-a.out" ||
    fail "the upgrade over a copy that does not stop: status $sa: $(cat "$work/stubborn-a.out")"
  [ "$sb" != 0 ] && grep -q "still running from $b (pid $pb); nothing was removed" "$work/stubborn-b.out" ||
    fail "the uninstall of a copy that does not stop: status $sb: $(cat "$work/stubborn-b.out")"
  [ "$(listing "$a"; cat "$a/installed-files")" = "$before_a" ] || fail "the upgrade that failed changed $a"
  [ "$(listing "$b"; cat "$b/installed-files")" = "$before_b" ] || fail "the uninstall that failed changed $b"
  [ "$(but_data "$share"; cat "$share/applications/quenmark.desktop")" = "$before_share" ] ||
    fail "the entry or the icons changed"
}
set +e
(set -e; stubborn) > "$work/stubborn.log" 2>&1 &
stubborn_case=$!
set -e

# Options: the usage, on the stream the status calls for, and nothing made or removed; a
# name that starts with - after --.
option() {  # option SCRIPT ARGS STATUS STREAM
  local script=$1 args=$2 expected=$3 stream=$4 status=0 before
  local -a argv
  read -ra argv <<< "$args"
  fresh_home
  [ "$script" = install.sh ] || "$download/install.sh" "$HOME/Q" > /dev/null || fail "install"
  before=$(listing "$HOME")
  mkdir "$HOME/cwd"
  if [ "$script" = install.sh ]; then
    (cd "$HOME/cwd" && "$download/install.sh" "${argv[@]}") > "$work/out" 2> "$work/err" || status=$?
  else
    (cd "$HOME/cwd" && "$HOME/Q/uninstall.sh" "${argv[@]}") > "$work/out" 2> "$work/err" || status=$?
  fi
  [ "$status" = "$expected" ] && grep -q "^Usage:" "$work/$stream" &&
    [ "$(cat "$work/out" "$work/err" | grep -c "^Usage:")" = 1 ] ||
    fail "status $status, out: $(cat "$work/out"), err: $(cat "$work/err")"
  rmdir "$HOME/cwd" && [ "$(listing "$HOME")" = "$before" ] || fail "it made or removed something: $(find "$HOME")"
}
while IFS='|' read -r script args status stream; do
  case_ "$script $args" option "$script" "$args" "$status" "$stream"
done <<'TABLE'
install.sh|--help|0|out
install.sh|-h|0|out
install.sh|--frobnicate|2|err
install.sh|-x somewhere|2|err
install.sh|one two|2|err
install.sh|somewhere --help|2|err
uninstall.sh|--help|0|out
uninstall.sh|-h|0|out
uninstall.sh|--force|2|err
uninstall.sh|now|2|err
TABLE
dash_folder() {
  fresh_home
  (cd "$HOME" && "$download/install.sh" -- -dash) > "$work/out" && whole "$HOME/-dash" ||
    fail "$(cat "$work/out"; ls -A "$HOME")"
}
case_ "install.sh -- -dash" dash_folder

# The install folder as another user, who is not root, beside a neighbour. T stands in for
# /tmp (root's, sticky, anyone may write); each row gets a parent folder P in it and maybe a
# folder X in P, of the owner and mode given; "link" puts links quenmark and uninstall.sh to a
# script of X's owner in X. Refused: before anything is made, with the words given.
t=$work/tmp
mkdir "$t" && chmod 1777 "$t"
row=0
install_folder() {  # install_folder PARENT FOLDER INTO EXPECT
  local parent=$1 folder=$2 into=$3 expect=$4 p=$t/$row x=$t/$row/x status=0 uid before
  fresh_home "$user"
  mkdir "$p"
  chown "${parent%:*}" "$p" && chmod "${parent#*:}" "$p"
  if [ "$folder" != - ]; then
    mkdir "$x"
    chown "${folder%%:*}" "$x"
    uid=${folder%%:*}
    if [ "${folder##*:}" = link ]; then
      printf '#!/bin/sh\necho theirs\n' > "$x/theirs.sh" && chmod 755 "$x/theirs.sh"
      ln -s theirs.sh "$x/quenmark" && ln -s theirs.sh "$x/uninstall.sh"
      chown -h "$uid:$uid" "$x/theirs.sh" "$x/quenmark" "$x/uninstall.sh"
      folder=${folder%:link}
    fi
    chmod "${folder#*:}" "$x"
  fi
  before=$(listing "$p" "$HOME")
  (cd "$work" && as "$user" "$download/install.sh" "$p/$into") > "$work/out" 2>&1 || status=$?
  if [ "$expect" = installed ]; then
    local extra=()
    [ ! -e "$x/theirs.sh" ] || extra=(theirs.sh)
    [ "$status" = 0 ] && whole "$p/$into" "${extra[@]}" && [ "$(entry_exec)" = "\"$p/$into/quenmark\"" ] ||
      fail "status $status: $(cat "$work/out"; ls -lA "$p/$into")"
  else
    [ "$status" != 0 ] && grep -qF "$expect" "$work/out" ||
      fail "not refused with \"$expect\": status $status: $(cat "$work/out")"
    [ "$(listing "$p" "$HOME")" = "$before" ] || fail "the refused install made or changed something"
  fi
}
while IFS='|' read -r what parent folder into expect; do
  row=$((row + 1))
  case_ "$what" install_folder "$parent" "$folder" "$into" "$expect"
done <<TABLE
a neighbour's folder in /tmp, mode 1777, with their link quenmark|0:1777|$neighbour:1777:link|x|$t/1/x belongs to another user
a neighbour's folder anyone may write, the install folder made in it|0:1777|$neighbour:0777|x/Quenmark|would make its folder in $t/2/x, which belongs to another user
a folder of the user's own that the group may write|0:1777|$user:0775|x|$t/3/x may be written by its group
a new folder made straight in /tmp|0:1777|-|Quenmark|would make its folder in $t/4, which belongs to another user
a private folder of the user's in a folder anyone may write, not sticky|0:0777|$user:0700|x|$t/5, above the install folder, may be written by others
a private folder of the user's in a neighbour's folder|$neighbour:0755|$user:0700|x|$t/6, above the install folder, belongs to another user
a private folder of the user's in /tmp, the install folder made in it|0:1777|$user:0700|x/Quenmark|installed
a private folder of the user's in /tmp, with links quenmark and uninstall.sh of theirs|0:1777|$user:0700:link|x|installed
TABLE

# A list that names what the install did not make: lines added after an install, then
# another install and the uninstall. Each thing named stays, and the uninstall names it; every
# row is checked, and all that fail are named.
changed_list() {
  fresh_home
  local q=$HOME/Apps/Quenmark what path kind bad=()
  local -a rows=()
  "$download/install.sh" "$q" > /dev/null || fail "install"
  while IFS='|' read -r what path kind; do
    case "$kind" in
      folder) mkdir -p "$path" && echo "keep me" > "$path/notes.txt" ;;
      file) mkdir -p "$(dirname "$path")" && echo "keep me" > "$path" ;;
      link) ln -s "$HOME/Documents" "$path" ;;
      entry) mkdir -p "$(dirname "$path")" &&
        printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' > "$path" ;;
    esac
    rows+=("$what|$path")
    printf '%s\n' "$path" >> "$q/installed-files"
    [ "$kind" != folder ] || printf '%s/\n' "$path" >> "$q/installed-files"
  done <<TABLE
a folder of the home, and as a folder the install made|$HOME/Documents|folder
a file of the home|$HOME/notes.txt|file
a version folder's name, outside the install folder|$HOME/quenmark-1.0.abcdef|folder
a folder that looks like a version folder, in the install folder|$q/quenmark-beta-notes|folder
a version folder's name that is a link, in the install folder|$q/quenmark-1.0.zzzzzz|link
a path that leads out of the install folder|$q/quenmark-beta-notes/../../../Documents|none
another program's menu entry|$share/applications/other.desktop|entry
a menu entry of that name, elsewhere|$HOME/Documents/applications/quenmark.desktop|entry
an icon of that name, elsewhere|$HOME/Pictures/icons/hicolor/48x48/apps/quenmark.png|file
TABLE
  "$download/install.sh" "$q" > "$work/install.out" 2>&1 || bad+=("the install after the change: $(cat "$work/install.out")")
  "$q/uninstall.sh" > "$work/out" 2>&1 || bad+=("the uninstall: $(cat "$work/out")")
  local row
  for row in "${rows[@]}"; do
    what=${row%%|*} path=${row#*|}
    if [ ! -e "$path" ]; then
      bad+=("$what: $path was removed")
    elif ! grep -qF -e "uninstall.sh: left $path alone: installed-files names it" \
      -e "uninstall.sh: kept the menu entry $path and its icons: it starts other, another install" "$work/out"; then
      bad+=("$what: the uninstall does not name $path")
    fi
  done
  grep -qF "kept $q: other files are in it" "$work/out" || bad+=("the uninstall does not say it kept $q")
  [ ! -e "$share/applications/quenmark.desktop" ] && [ "$(ls -A "$q" 2>/dev/null | tr '\n' ' ')" = "quenmark-1.0.zzzzzz quenmark-beta-notes " ] ||
    bad+=("the uninstall left what the install made: $(ls -A "$q" "$share/applications" 2>&1 || true)")
  [ "${#bad[@]}" = 0 ] || fail "$(printf '\n  %s' "${bad[@]}")
$(cat "$work/out")"
}
case_ "a changed installed-files" changed_list

# A program of the user's in a folder beside the version folders, named like them: the
# uninstall and an upgrade stop this install's runtime, never the editor.
look_alike() {
  fresh_home
  local apps=$HOME/Apps editor ours
  "$download/install.sh" "$apps" > /dev/null || fail "install"
  mkdir "$apps/quenmark-beta-notes" && cp "$(command -v sleep)" "$apps/quenmark-beta-notes/editor"
  "$apps/quenmark-beta-notes/editor" 60 & editor=$!
  "$apps/current/runtime/node" -e 'setInterval(() => {}, 1000)' & ours=$!
  started "$editor" "$apps/quenmark-beta-notes"
  started "$ours" "$apps/$(readlink "$apps/current")"
  "$apps/uninstall.sh" > "$work/out" || fail "uninstall: $(cat "$work/out")"
  alive "$editor" || fail "the uninstall stopped the editor in $apps/quenmark-beta-notes"
  ! alive "$ours" && grep -q "asking the running Quenmark (pid $ours) to stop" "$work/out" ||
    fail "the uninstall did not stop this install's runtime: $(cat "$work/out")"
  [ "$(ls -A "$apps")" = quenmark-beta-notes ] || fail "left in $apps: $(ls -A "$apps")"
  "$download/install.sh" "$apps" > /dev/null || fail "install again"
  "$apps/current/runtime/node" -e 'setInterval(() => {}, 1000)' & ours=$!
  started "$ours" "$apps/$(readlink "$apps/current")"
  "$download/install.sh" "$apps" > "$work/out" || fail "upgrade: $(cat "$work/out")"
  alive "$editor" || fail "the upgrade stopped the editor in $apps/quenmark-beta-notes"
  ! alive "$ours" && grep -q "asking the running Quenmark (pid $ours) to stop" "$work/out" ||
    fail "the upgrade did not stop this install's runtime: $(cat "$work/out")"
  kill "$editor"
  wait "$editor" 2>/dev/null || true
}
case_ "a program in a folder that looks like a version folder" look_alike

# Runs on one folder at once, a few rounds each: two installs (two versions); an install and
# an uninstall, of an install that is there. Each run ends with status 0, and the folder is
# whole or, after an uninstall that came last, gone with its entry.
at_once() {  # at_once installs|uninstall
  fresh_home
  local q=$HOME/Quenmark round status i
  local -a pids
  "$download/install.sh" "$q" > /dev/null || fail "install"
  for round in 1 2; do
    if [ "$1" = installs ]; then
      "$old/install.sh" "$q" > "$work/at-once.1" 2>&1 & pids=($!)
    else
      "$q/uninstall.sh" > "$work/at-once.1" 2>&1 & pids=($!)
    fi
    "$download/install.sh" "$q" > "$work/at-once.2" 2>&1 & pids+=($!)
    for i in "${pids[@]}"; do
      status=0
      wait "$i" || status=$?
      [ "$status" = 0 ] || fail "round $round: a run ended with status $status: $(cat "$work"/at-once.[12])"
    done
    if [ -e "$q" ]; then
      whole "$q" && [ "$(entry_exec)" = "\"$q/quenmark\"" ] ||
        fail "round $round: not whole: $(ls -lA "$q"; cat "$q/installed-files"; cat "$work"/at-once.[12])"
    else
      [ "$1" != installs ] && [ ! -e "$share/applications/quenmark.desktop" ] ||
        fail "round $round: the folder is gone, the entry is not: $(cat "$work"/at-once.[12])"
      "$download/install.sh" "$q" > /dev/null || fail "round $round: install again"
    fi
  done
}
case_ "two installs at once" at_once installs
case_ "an install and an uninstall at once" at_once uninstall

# Two installs, one entry: the entry is the last install's; the other's uninstall keeps it.
two_installs() {
  fresh_home
  local first=$share/quenmark second="$HOME/My Apps/Quen mark"
  "$download/install.sh" > /dev/null || fail "the first install"
  "$download/install.sh" "$second" > "$work/out" || fail "the second install: $(cat "$work/out")"
  grep -qF "install.sh: the menu entry $share/applications/quenmark.desktop started \"$first/quenmark\"; it starts this install now" "$work/out" ||
    fail "the second install does not say it takes the entry over: $(cat "$work/out")"
  local icons
  icons=$(listing "$share/icons"; cat "$share/applications/quenmark.desktop")
  "$first/uninstall.sh" > "$work/out" || fail "the first one's uninstall: $(cat "$work/out")"
  [ "$(entry_exec)" = "\"$second/quenmark\"" ] && [ "$(listing "$share/icons"; cat "$share/applications/quenmark.desktop")" = "$icons" ] ||
    fail "the first one's uninstall took the second one's entry or icons: $(cat "$work/out")"
  grep -qF "kept the menu entry $share/applications/quenmark.desktop and its icons: it starts \"$second/quenmark\", another install" "$work/out" ||
    fail "the first one's uninstall does not say it kept the entry: $(cat "$work/out")"
  [ ! -e "$first" ] || fail "the first one's uninstall left $first"
  "$second/uninstall.sh" > "$work/out" || fail "the second one's uninstall: $(cat "$work/out")"
  [ -z "$(ls -A "$HOME")" ] || fail "left in the home: $(find "$HOME" -mindepth 1)"
}
case_ "two installs and one menu entry" two_installs

# Install and uninstall leave nothing the install made: from a fresh home, and from homes with
# something of their own in the places the install uses. The data folder is said to be kept
# only where there is one.
leftover() {  # leftover SETUP FOLDER KEPT DATA
  local setup=$1 folder=$2 kept=$3 data=$4 after
  local -a argv=()
  fresh_home
  case "$setup" in
    data) mkdir -p "$share/Quenmark" && echo log > "$share/Quenmark/launcher.log" ;;
    entry) mkdir -p "$share/applications" &&
      printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' > "$share/applications/other.desktop" ;;
    apps) mkdir -p "$HOME/Apps/Other" ;;
  esac
  [ -z "$folder" ] || argv=("$HOME/$folder")
  "$download/install.sh" "${argv[@]}" > /dev/null || fail "install"
  folder=${argv[0]:-$share/quenmark}
  [ "$setup" != home-listed ] || printf '%s/\n' "$HOME" >> "$folder/installed-files"
  "$folder/uninstall.sh" > "$work/out" || fail "uninstall: $(cat "$work/out")"
  [ -d "$HOME" ] || fail "the home is gone"
  after=$(cd "$HOME" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
  [ "$after" = "$kept" ] || fail "left [$after], not [$kept]"
  if [ "$data" = kept ]; then
    grep -qxF "Quenmark is removed from $folder; its data folder $share/Quenmark is kept." "$work/out" ||
      fail "$(cat "$work/out")"
  else
    grep -qxF "Quenmark is removed from $folder." "$work/out" || fail "$(cat "$work/out")"
  fi
}
while IFS='|' read -r what setup folder kept data; do
  case_ "$what" leftover "$setup" "$folder" "$kept" "$data"
done <<'TABLE'
a fresh home|-|||none
a fresh home, a folder of its own|-|Apps/Quenmark||none
a home with a data folder|data||./.local ./.local/share ./.local/share/Quenmark ./.local/share/Quenmark/launcher.log |kept
a home with another program's menu entry|entry||./.local ./.local/share ./.local/share/applications ./.local/share/applications/mimeinfo.cache ./.local/share/applications/other.desktop |none
a home with a folder beside the install folder|apps|Apps/Quenmark|./Apps ./Apps/Other |none
a list that names the home as a folder the install made|home-listed|Apps/Quenmark||none
TABLE

# Without flock a run cannot know it is alone: it refuses before anything is made or removed.
no_flock() {
  fresh_home
  "$download/install.sh" "$HOME/Q" > /dev/null || fail "install"
  local bin=$HOME/bin-without-flock dir
  mkdir "$bin"
  local IFS=:
  for dir in $PATH; do
    [ ! -d "$dir" ] || cp -sn "$(realpath "$dir")"/* "$bin"/ 2>/dev/null || true
  done
  unset IFS
  rm -f "$bin/flock"
  local before status=0
  before=$(listing "$HOME")
  PATH=$bin "$download/install.sh" "$HOME/R" > "$work/out" 2>&1 || status=$?
  [ "$status" != 0 ] && grep -q "flock is missing" "$work/out" && [ ! -e "$HOME/R" ] ||
    fail "an install without flock: status $status: $(cat "$work/out")"
  status=0
  PATH=$bin "$HOME/Q/uninstall.sh" > "$work/out" 2>&1 || status=$?
  [ "$status" != 0 ] && grep -q "flock is missing" "$work/out" ||
    fail "an uninstall without flock: status $status: $(cat "$work/out")"
  [ "$(listing "$HOME")" = "$before" ] || fail "a run without flock changed the home"
}
case_ "no flock" no_flock

status=0
wait "$stubborn_case" || status=$?
cat "$work/stubborn.log"
echo "$([ "$status" = 0 ] && echo ok || echo FAILED) a running copy that does not stop (beside the others)"
[ "$status" = 0 ] || failed+=("a running copy that does not stop")

[ "${#failed[@]}" = 0 ] || fail "${#failed[@]} failed: $(printf '[%s] ' "${failed[@]}")"
echo "linux install cases: passed"
