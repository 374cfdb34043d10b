#!/bin/sh
# Removes the Quenmark install this script belongs to:
#   FOLDER/uninstall.sh
# It removes only what it can tell is the install's own, whatever FOLDER/installed-files
# says: the version folders (FOLDER/quenmark-VERSION.XXXXXX, directly in FOLDER), the links
# current, quenmark and uninstall.sh and the list itself; the desktop entry when its Exec
# starts this install's quenmark, and the icons beside it unless the entry there starts
# another install; the empty folders the install made on the way to these; and FOLDER once
# nothing else is in it. Any other line of the list is left alone and reported. The data
# folder (${XDG_DATA_HOME:-~/.local/share}/Quenmark: the app's data and the launcher's log)
# is never touched. Running launchers and servers of this install (this user's processes whose
# program is in one of its version folders) are asked to stop first: through `quenmark --stop`
# of the installed version when its FEATURES file says it has that (waiting up to 30 s), then
# with SIGTERM (a launcher then ends its server) for whatever still runs from the install, or
# when the installed version is older or its launcher is missing; that is waited for up to
# 10 s. When one is still running then, nothing is removed and the script says so. A copy that
# another user runs (root, through sudo) is neither seen nor stopped. It holds the lock
# install.sh takes, FOLDER/.install.lock.
set -eu
usage() {
  cat <<'EOF'
Usage: FOLDER/uninstall.sh
Removes the Quenmark install in FOLDER: its files, its entry in the applications menu and
its icons. Quenmark's data folder is kept.
  -h, --help    show this and remove nothing
EOF
}
fail() { echo "uninstall.sh: $*" >&2; exit 1; }
if [ $# -gt 0 ]; then
  if [ $# = 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
    usage
    exit 0
  fi
  { echo "uninstall.sh: it takes no arguments"; usage; } >&2
  exit 2
fi
target=$(cd "$(dirname "$0")" && pwd -P)
# Run as current/uninstall.sh (or from a version folder): the install is the folder above.
if [ ! -L "$target/current" ] && [ -L "$target/../current" ]; then
  target=$(cd "$target/.." && pwd -P)
fi
manifest=$target/installed-files
is_install() { [ -L "$target/current" ] && [ -f "$manifest" ]; }
is_install || fail "$target is not a Quenmark install made by install.sh (no current link or installed-files)"
command -v flock >/dev/null 2>&1 ||
  fail "flock is missing (it comes with util-linux): install it and run uninstall.sh again"
uid=$(id -u)

locked=
trap '[ -z "$locked" ] || rm -f "$target/.install.lock"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# The lock install.sh takes. A run that ends removes the file, so the lock it held may be on
# a removed file: then take the lock again, on the file that is there now.
said= tries=0
while :; do
  tries=$((tries + 1))
  [ "$tries" -le 20 ] || fail "cannot hold the lock $target/.install.lock"
  is_install || fail "$target is no longer a Quenmark install: another uninstall.sh removed it"
  command exec 9>>"$target/.install.lock" || fail "cannot open $target/.install.lock"
  if ! flock -n 9; then
    [ -n "$said" ] || echo "uninstall.sh: waiting for another install.sh or uninstall.sh in $target to end"
    said=1
    flock -w 120 9 ||
      fail "another install.sh or uninstall.sh has been at work in $target for 2 minutes; nothing was removed"
  fi
  [ "$(ls -diL "/proc/$$/fd/9" | awk '{ print $1 }')" != \
    "$(ls -di "$target/.install.lock" 2>/dev/null | awk '{ print $1 }')" ] || break
done
locked=1
is_install || fail "$target is no longer a Quenmark install: another uninstall.sh removed it"

# version_folder PATH: PATH is FOLDER/quenmark-VERSION.XXXXXX, directly in the install
# folder, and a real folder.
version_folder() {
  name=${1#"$target"/}
  [ "$target/$name" = "$1" ] || return 1
  case "$name" in
    */*) return 1 ;;
    quenmark-?*.[0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z]) ;;
    *) return 1 ;;
  esac
  [ -d "$1" ] && [ ! -L "$1" ]
}
versions=
while IFS= read -r line; do
  if version_folder "$line"; then versions="$versions$line
"; fi
done < "$manifest"
if version_folder "$target/$(readlink "$target/current")"; then
  versions="$versions$target/$(readlink "$target/current")
"
fi

# running: this user's processes whose program is in one of this install's version folders
# (a launcher, its keeper, or the runtime of its server), but this script.
running() {
  LC_ALL=C ls -ln /proc/[0-9]*/exe 2>/dev/null | QUENMARK_VERSIONS=$versions awk -v uid="$uid" -v self=$$ '
    BEGIN { n = split(ENVIRON["QUENMARK_VERSIONS"], v, "\n") }
    $3 == uid && match($0, /\/proc\/[0-9]+\/exe -> /) {
      pid = substr($0, RSTART + 6); sub(/\/.*/, "", pid); exe = substr($0, RSTART + RLENGTH)
      for (i = 1; i <= n; i++) if (pid != self && v[i] != "" && index(exe, v[i] "/") == 1) { print pid; break }
    }'
}
pids=$(running)
if [ -n "$pids" ]; then
  # A launcher that is asked to stop ends its server; a server without one ends by itself.
  # The installed version's own --stop where it has one; an older launcher ignores its
  # arguments, so --stop would start it.
  launcher=$target/current/quenmark
  if [ -f "$target/current/FEATURES" ] && grep -qxF -- --stop "$target/current/FEATURES"; then
    if [ -x "$launcher" ]; then
      echo "uninstall.sh: asking the running Quenmark (pid $(echo $pids)) to stop with $launcher --stop"
      # No dialog: a failure is said here, on the terminal that runs the uninstall.
      if ! why=$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" --stop 2>&1 > /dev/null); then
        echo "uninstall.sh: $launcher --stop failed ($(echo $why)); asking with SIGTERM instead"
      fi
    else
      echo "uninstall.sh: $launcher is missing; asking the running Quenmark (pid $(echo $pids)) to stop with SIGTERM"
    fi
  else
    echo "uninstall.sh: asking the running Quenmark (pid $(echo $pids)) to stop"
  fi
  # Whatever still runs from the install (or all of it, without --stop): SIGTERM.
  for p in $(running); do kill -TERM "$p" 2>/dev/null || true; done
  tries=0
  while [ -n "$(running)" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 50 ] ||
      fail "Quenmark is still running from $target (pid $(echo $(running))); nothing was removed. Stop it and run uninstall.sh again."
    sleep 0.2
  done
fi

# The entry is this install's when its Exec is the one install.sh writes for this folder.
exec_line=Exec=\"$(printf '%s' "$target/quenmark" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g')\"
left() { echo "uninstall.sh: left $1 alone: installed-files names it, but it is not something this install made"; }
# has LIST LINE: LIST, lines each ending in a line break, holds LINE.
has() { case "$1" in "$2
"* | *"
$2
"*) return 0 ;; esac; return 1; }
removed="$target/
"  # what was removed (folders with a / after them): the made folders on the way to it may go
ours=    # what the list names in its own places: the made folders on the way to it stay
listed=  # the data folders of the entries the list names
gone=    # where this install's entry, or its icons, were removed
others=  # where the entry starts another install
folders= # the folders the list says the install made
while IFS= read -r line; do
  case "$line" in
    /?*/) folders="$folders$line
"
      continue ;;
    */applications/quenmark.desktop)
      ours="$ours$line
"
      listed="$listed${line%/applications/quenmark.desktop}
" ;;
    */icons/hicolor/*/apps/quenmark.png) ours="$ours$line
" ;;
  esac
  [ -e "$line" ] || [ -L "$line" ] || continue
  case "$line" in
    "$manifest") ;;
    "$target/current" | "$target/quenmark" | "$target/uninstall.sh")
      if [ -L "$line" ]; then rm -f "$line"; else left "$line"; fi ;;
    */applications/quenmark.desktop)
      if [ -f "$line" ] && [ ! -L "$line" ]; then
        now=$(grep -m1 '^Exec=' "$line" || true)
        if [ "$now" = "$exec_line" ]; then
          rm -f "$line"
          removed="$removed$line
"
          gone="$gone${line%/applications/quenmark.desktop}
"
        else
          echo "uninstall.sh: kept the menu entry $line and its icons: it starts ${now#Exec=}, another install"
          others="$others${line%/applications/quenmark.desktop}
"
        fi
      else
        left "$line"
      fi ;;
    */icons/hicolor/*/apps/quenmark.png) ;;  # below, once the entries are done
    *)
      if version_folder "$line"; then
        rm -rf "$line"
      else
        left "$line"
      fi ;;
  esac
done < "$manifest"
# An icon goes with this install's entry beside it, or where the entry the install wrote there
# is gone; it stays with another install's entry.
while IFS= read -r line; do
  case "$line" in */icons/hicolor/*/apps/quenmark.png) ;; *) continue ;; esac
  [ -e "$line" ] || [ -L "$line" ] || continue
  size=${line%/apps/quenmark.png}
  size=${size##*/icons/hicolor/}
  data_home=${line%/icons/hicolor/"$size"/apps/quenmark.png}
  if [ -n "$size" ] && [ "$size" = "${size%/*}" ] && [ -f "$line" ] && [ ! -L "$line" ] &&
    { has "$gone" "$data_home" ||
      { has "$listed" "$data_home" && [ ! -e "$data_home/applications/quenmark.desktop" ]; }; }; then
    rm -f "$line"
    removed="$removed$line
"
    # The icon's size folders, when nothing else is in them.
    rmdir "${line%/quenmark.png}" "${line%/apps/quenmark.png}" 2>/dev/null || true
    has "$gone" "$data_home" || gone="$gone$data_home
"
  elif ! has "$others" "$data_home"; then
    left "$line"
  fi
done < "$manifest"

# Leftovers of install runs that were stopped, and the list.
for f in "$target"/.current.* "$target"/.quenmark.* "$target"/.uninstall.sh.* \
  "$target"/.installed-files.* "$target"/.installed-files.old.*; do
  case "${f##*.}" in *[!0-9]* | '') continue ;; esac
  [ ! -e "$f" ] && [ ! -L "$f" ] || [ -d "$f" ] || rm -f "$f"
done
rm -f "$manifest"

# The caches the desktop's tools keep: a cache in a folder that holds nothing else caches
# nothing and goes; otherwise it is refreshed.
only() { [ "$(ls -A "$1" 2>/dev/null)" = "$2" ]; }
printf '%s' "$gone" | while IFS= read -r data_home; do
  apps=$data_home/applications
  hicolor=$data_home/icons/hicolor
  if [ -d "$apps" ]; then
    if only "$apps" mimeinfo.cache; then
      rm -f "$apps/mimeinfo.cache"
    elif command -v update-desktop-database >/dev/null 2>&1; then
      update-desktop-database -q "$apps" || true
    fi
  fi
  if [ -d "$hicolor" ]; then
    if only "$hicolor" icon-theme.cache || only "$hicolor" ""; then
      rm -f "$hicolor/icon-theme.cache"
    elif command -v gtk-update-icon-cache >/dev/null 2>&1; then
      gtk-update-icon-cache -q -t -f "$hicolor" || true
    else
      touch "$hicolor"
    fi
  fi
done

# The folder, once nothing else is in it; the lock file goes last but for the folder, so a run
# that waits for it takes the lock again on a file of its own.
rm -f "$target/.install.lock"
locked=
rmdir "$target" 2>/dev/null || echo "uninstall.sh: kept $target: other files are in it"

# The folders the install made, deepest first, once they are empty: those on the way to what
# was removed, and never the home folder or one above it.
home=${HOME:-}
case "$home" in /*) ;; *) home=$(getent passwd "$uid" | cut -d: -f6) || true ;; esac
home=${home%/}
# on_the_way FOLDER/ LIST: something in LIST is in FOLDER.
on_the_way() {
  printf '%s' "$2" | {
    while IFS= read -r r; do case "$r" in "$1"*) exit 0 ;; esac; done
    exit 1
  }
}
printf '%s' "$folders" | LC_ALL=C sort -ru | while IFS= read -r folder; do
  case "$home/" in "$folder"*) continue ;; esac
  if on_the_way "$folder" "$removed"; then
    [ ! -d "$folder" ] || rmdir "$folder" 2>/dev/null || true
  elif [ -e "$folder" ] && ! on_the_way "$folder" "$ours"; then
    left "$folder"
  fi
done

data_home=${XDG_DATA_HOME:-}
case "$data_home" in /*) ;; *) data_home=${home:+$home/.local/share} ;; esac
if [ -n "$data_home" ] && [ -d "$data_home/Quenmark" ]; then
  echo "Quenmark is removed from $target; its data folder $data_home/Quenmark is kept."
else
  echo "Quenmark is removed from $target."
fi
