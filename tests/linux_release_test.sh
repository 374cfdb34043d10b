#!/usr/bin/env bash
# The Linux download as a user meets it, in a fresh home: unpack, install.sh, the desktop entry
# valid and pointing at the installed launcher, the launcher started the way a desktop starts
# it (gio launch: the entry's Exec line as the desktop parses it) with the bundled runtime, the
# sample app answering and the browser hand-off recorded; an upgrade while the old version
# runs (the install stops it and says so, through the old version's --stop when it has one,
# the next start is the new version; old files that a process still works in are kept until
# the uninstall); the entry's "Stop Quenmark" action as a desktop runs it; uninstall.sh while
# it runs (it stops it through --stop, removes what the install made, keeps the data folder).
# Once into the default folder and once into a folder whose name needs every kind of quoting
# in Exec. The cases around these are in linux_install_test.sh.
#   linux_release_test.sh TARBALL
set -euo pipefail
tarball=$(realpath "$1")
. "$(dirname "$0")/installer_common.sh"
for tool in gio desktop-file-validate curl; do
  command -v "$tool" >/dev/null || fail "$tool is needed (Debian packages libglib2.0-bin, desktop-file-utils, curl)"
done
work=$(mktemp -d)
home=$work/home
trap 'stop_ours; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
port_closed || fail "port 3900 is taken before the test"

mkdir -p "$home" "$work/bin" "$work/run" && chmod 700 "$work/run"
cat > "$work/bin/xdg-open" <<'SH'
#!/bin/sh
echo "$*" >> "$BROWSER_CALLS"
SH
chmod +x "$work/bin/xdg-open"
export HOME=$home XDG_RUNTIME_DIR=$work/run PATH="$work/bin:$PATH" BROWSER_CALLS=$work/browser-calls
unset XDG_DATA_HOME
share=$home/.local/share
log=$share/Quenmark/launcher.log
(cd "$work" && tar xzf "$tarball")
download=$(echo "$work"/quenmark-*-linux-x64)
version=$(cat "$download/VERSION")
! readelf -l "$download/quenmark" | grep -q "Requesting program interpreter" ||
  fail "the download's quenmark is not a static program"

browser_calls() { [ -f "$BROWSER_CALLS" ] && wc -l < "$BROWSER_CALLS" || echo 0; }
more_calls_than() { [ "$(browser_calls)" -gt "$1" ]; }
lines() { [ -f "$log" ] && grep -c "$1" "$log" || echo 0; }
# launch: the desktop entry as a desktop starts it; waits for one more browser call.
launch() {
  local before
  before=$(browser_calls)
  gio launch "$share/applications/quenmark.desktop" || fail "gio launch failed"
  waitfor 20 more_calls_than "$before" || fail "no browser call after the start: $(cat "$log")"
  ! grep -vqx "http://127.0.0.1:3900" "$BROWSER_CALLS" || fail "browser calls: $(cat "$BROWSER_CALLS")"
}
# gone PID: ended (a zombie too: gio leaves the launcher to whoever reaps orphans here)
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
server_pid() { sed -n 's/.* started pid \([0-9]*\)$/\1/p' "$log" | tail -1; }
# launcher_of SERVER: the launcher, the parent of the server's keeper
launcher_of() { ps -o ppid= -p "$(ps -o ppid= -p "$1" | tr -d ' ')" | tr -d ' '; }
# runs_from PID FOLDER: the process's program is in FOLDER
runs_from() { case "$(readlink "/proc/$1/exe")" in "$2"/*) return 0 ;; esac; return 1; }

# action_line ENTRY KEY: the value of KEY in the entry's "stop" action.
action_line() {
  awk -v key="$2" '/^\[/ { a = ($0 == "[Desktop Action stop]") }
    a && index($0, key "=") == 1 { print substr($0, length(key) + 2) }' "$1"
}
# stop_from_the_menu: the entry's "Stop Quenmark" action as a desktop runs it. gio launch has
# no way to pick an action, so the action's Exec line goes into the main group of a copy,
# which GLib parses as it parses an action's.
stop_from_the_menu() {
  local entry=$share/applications/quenmark.desktop copy=$work/stop-action.desktop
  QUENMARK_EXEC="Exec=$(action_line "$entry" Exec)" awk '
    /^\[/ { main = ($0 == "[Desktop Entry]") }
    main && /^Exec=/ { print ENVIRON["QUENMARK_EXEC"]; next }
    { print }' "$entry" > "$copy"
  gio launch "$copy" || fail "gio launch of the stop action failed"
}

# check_install FOLDER: the folder, the entry, the icons.
check_install() {
  local folder=$1 entry=$share/applications/quenmark.desktop exec
  [ -x "$folder/quenmark" ] && [ -x "$folder/current/runtime/node" ] &&
    [ -f "$folder/current/app/src/velthorn-server.mjs" ] || fail "incomplete install in $folder: $(ls -la "$folder")"
  desktop-file-validate "$entry" || fail "the desktop entry is not valid: $(cat "$entry")"
  for key in "Type=Application" "Name=Quenmark" "Icon=quenmark" "Terminal=false" "StartupNotify=false"; do
    grep -qx "$key" "$entry" || fail "the desktop entry lacks $key: $(cat "$entry")"
  done
  grep -q "^Categories=.*;$" "$entry" || fail "the desktop entry has no categories"
  exec=$(sed -n 's/^Exec=//p' "$entry" | head -1)
  case "$exec" in '"/'*) ;; *) fail "Exec does not name an absolute path: $exec" ;; esac
  grep -qx "Actions=stop;" "$entry" && [ "$(action_line "$entry" Name)" = "Stop Quenmark" ] &&
    [ "$(action_line "$entry" Exec)" = "$exec --stop" ] ||
    fail "the desktop entry has no \"Stop Quenmark\" action that runs $exec --stop: $(cat "$entry")"
  for size in 16 24 32 48 64 128 256; do
    [ -f "$share/icons/hicolor/${size}x$size/apps/quenmark.png" ] || fail "no ${size}x$size icon"
  done
}

# An older version, made from the download: another VERSION, the same files.
old=$work/quenmark-0.0.9-linux-x64
cp -R "$download" "$old"
echo 0.0.9 > "$old/VERSION"

# A folder that no desktop entry can name, or that the runtime cannot load the app from, is
# refused before anything is made.
while IFS='|' read -r folder says; do
  status=0
  "$download/install.sh" "$work/$folder" > "$work/install.out" 2>&1 || status=$?
  [ "$status" != 0 ] && grep -qF "holds a $says" "$work/install.out" && [ ! -e "$work/$folder" ] &&
    [ ! -e "$share" ] || fail "$folder was not refused cleanly: $(cat "$work/install.out")"
done <<'TABLE'
100% sure|%
back\slash|\
tab	here|control character
TABLE

while IFS='|' read -r case folder stops; do
  echo "== $case"
  rm -rf "$share" "$BROWSER_CALLS"
  # The older version: one before --stop, or one that has it.
  if [ "$stops" = yes ]; then echo --stop > "$old/FEATURES"; else rm -f "$old/FEATURES"; fi
  args=()
  if [ "$folder" = default ]; then
    folder=$share/quenmark
  else
    folder=$work/$folder
    args=("$folder")
  fi
  "$old/install.sh" "${args[@]}" > "$work/install.out" || fail "$case: install of 0.0.9: $(cat "$work/install.out")"
  check_install "$folder"
  launch
  first=$(server_pid)
  first_launcher=$(launcher_of "$first")
  old_folder=$(readlink -f "$folder/current")
  runs_from "$first" "$old_folder" || fail "$case: the server does not run the bundled runtime: $(readlink "/proc/$first/exe")"
  serves_sample || fail "$case: the sample app does not answer"

  # Upgrade while 0.0.9 runs: the install stops it, its launcher ending its server, and says
  # so; the start after it is the new version, not a hand-off to the old one. A process that
  # works in 0.0.9's folder keeps those files.
  (cd "$old_folder/app" && exec sleep 60) & holder=$!
  "$download/install.sh" "${args[@]}" > "$work/install.out" || fail "$case: upgrade: $(cat "$work/install.out")"
  check_install "$folder"
  new_folder=$(readlink -f "$folder/current")
  [ "$new_folder" != "$old_folder" ] && [ "$(cat "$new_folder/VERSION")" = "$version" ] ||
    fail "$case: current is $new_folder after the upgrade"
  grep -qF "install.sh: asking the running Quenmark (pid " "$work/install.out" &&
    grep -qF "The Quenmark that was running has stopped: start it again to use $version." "$work/install.out" ||
    fail "$case: the upgrade does not say it stopped the running copy: $(cat "$work/install.out")"
  if [ "$stops" = yes ]; then
    grep -qF "to stop with $folder/current/quenmark --stop, so that" "$work/install.out" &&
      grep -q " --stop: the launcher (pid $first_launcher) stopped$" "$log" ||
      fail "$case: the upgrade did not stop 0.0.9 through its --stop: $(cat "$work/install.out" "$log")"
  else
    ! grep -q -- "--stop" "$work/install.out" "$log" ||
      fail "$case: the upgrade ran --stop of a version without it: $(cat "$work/install.out" "$log")"
  fi
  gone "$first_launcher" && gone "$first" && port_closed || fail "$case: 0.0.9 still runs after the upgrade"
  grep -qF "kept $old_folder: a running program uses it" "$work/install.out" && [ -x "$old_folder/runtime/node" ] ||
    fail "$case: the install removed files a process works in: $(cat "$work/install.out")"
  kill "$holder" && wait "$holder" 2>/dev/null || true
  launch
  ! grep -q "already running; opening browser" "$log" || fail "$case: the start after the upgrade handed off: $(cat "$log")"
  second=$(server_pid)
  [ "$second" != "$first" ] && runs_from "$second" "$new_folder" ||
    fail "$case: the start after the upgrade is not the new version: $(readlink "/proc/$second/exe")"
  serves_sample || fail "$case: the new version does not answer"
  # The log names the version that runs, as the download's VERSION does.
  grep -qE " quenmark $version \(linux-x64\)\$" "$log" ||
    fail "$case: the log does not name quenmark $version (linux-x64): $(cat "$log")"

  # "Stop Quenmark" from the menu: the launcher ends its server and itself, and says so.
  second_launcher=$(launcher_of "$second")
  stop_from_the_menu
  waitfor 35 gone "$second_launcher" && gone "$second" && port_closed ||
    fail "$case: the menu's stop left Quenmark running: $(cat "$log")"
  waitfor 5 grep -q " --stop: the launcher (pid $second_launcher) stopped$" "$log" ||
    fail "$case: the menu's stop did not say so: $(cat "$log")"
  launch
  third=$(server_pid)
  [ "$third" != "$second" ] || fail "$case: no new server after the menu's stop"

  # Uninstall while it runs: it stops it, removes everything the installs made, keeps the data.
  third_launcher=$(launcher_of "$third")
  "$folder/uninstall.sh" > "$work/uninstall.out" || fail "$case: uninstall: $(cat "$work/uninstall.out")"
  gone "$third_launcher" && gone "$third" || fail "$case: uninstall left Quenmark running"
  grep -qF "uninstall.sh: asking the running Quenmark (pid " "$work/uninstall.out" &&
    grep -qF "to stop with $folder/current/quenmark --stop" "$work/uninstall.out" &&
    grep -q " --stop: the launcher (pid $third_launcher) stopped$" "$log" ||
    fail "$case: the uninstall did not stop Quenmark through its --stop: $(cat "$work/uninstall.out")"
  [ ! -e "$folder" ] || fail "$case: uninstall left $(find "$folder" | head -5)"
  left=$(find "$share" -name 'quenmark*')
  [ -z "$left" ] && [ "$(ls -A "$share")" = Quenmark ] || fail "$case: uninstall left $left $(ls -A "$share")"
  grep -q "server exited" "$log" || fail "$case: the data folder's log is gone or incomplete"
  [ -f "$share/Quenmark/sample-state.json" ] || fail "$case: the app's data is gone"
  grep -qxF "Quenmark is removed from $folder; its data folder $share/Quenmark is kept." "$work/uninstall.out" ||
    fail "$case: the uninstall does not say the data folder is kept: $(cat "$work/uninstall.out")"
  echo "$case: installed, started, upgraded while running, uninstalled"
done <<TABLE
default|default|no
folder needing quotes|Apps & Tools/Quen mark \$HOME "q" \`x\` 'it' Zoë 😀|yes
TABLE
echo "linux release: passed"
