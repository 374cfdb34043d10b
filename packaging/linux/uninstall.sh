#!/bin/sh
# Removes the Quenmark install this script belongs to: what install.sh put there, as its list
# FOLDER/installed-files names it (the version folders, the links, the desktop entry, the
# icons), and FOLDER itself once nothing else is in it. The data folder
# (${XDG_DATA_HOME:-~/.local/share}/Quenmark: the app's data and the launcher's log) is never
# touched. Running launchers and servers of this install are asked to stop first (SIGTERM; a
# launcher then ends its server) and waited for, up to 10 s; when one is still running then, nothing is
# removed and the script says so.
#   FOLDER/uninstall.sh
set -eu
fail() { echo "uninstall.sh: $*" >&2; exit 1; }
target=$(cd "$(dirname "$0")" && pwd -P)
# Run as current/uninstall.sh (or from a version folder): the install is the folder above.
if [ ! -L "$target/current" ] && [ -L "$target/../current" ]; then
  target=$(cd "$target/.." && pwd -P)
fi
manifest=$target/installed-files
[ -L "$target/current" ] && [ -f "$manifest" ] ||
  fail "$target is not a Quenmark install made by install.sh (no current link or installed-files)"

# ours PID: the process is this user's and runs a program of this install (a launcher, or
# the runtime of its server).
ours() {
  [ -O "/proc/$1" ] || return 1
  case "$(readlink "/proc/$1/exe" 2>/dev/null)" in "$target"/quenmark-*/*) return 0 ;; esac
  return 1
}
running() {
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" != $$ ] || continue
    if ours "$p"; then echo "$p"; fi
  done
}
pids=$(running)
if [ -n "$pids" ]; then
  # A launcher that is asked to stop ends its server; a server without one ends by itself.
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  tries=0
  while [ -n "$(running)" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 50 ] ||
      fail "Quenmark is still running from $target (pid $(running | tr '\n' ' ' | sed 's/ $//')); nothing was removed. Stop it and run uninstall.sh again."
    sleep 0.2
  done
fi

hicolor=
while IFS= read -r path; do
  case "$path" in
    /?*) ;;
    *) continue ;;  # only absolute paths, never the root
  esac
  case "$path" in */icons/hicolor/*/apps/quenmark.png) hicolor=${path%/*/apps/quenmark.png} ;; esac
  case "$path" in */applications/quenmark.desktop) apps=${path%/quenmark.desktop} ;; esac
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    rm -rf "$path"
  else
    rm -f "$path"
    # The icon's size folders, when nothing else is in them.
    case "$path" in */icons/hicolor/*/apps/quenmark.png)
      rmdir "${path%/quenmark.png}" "${path%/apps/quenmark.png}" 2>/dev/null || true ;;
    esac
  fi
done < "$manifest"
rm -f "$manifest"
rmdir "$target" 2>/dev/null || true

if [ -n "${apps:-}" ] && command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
if [ -n "$hicolor" ] && [ -d "$hicolor" ]; then
  if command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -t -f "$hicolor" || true
  else
    touch "$hicolor"
  fi
fi
echo "Quenmark is removed from $target; its data folder is kept."
